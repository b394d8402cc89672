#include "http/trace.hpp"

#include <fmt/format.h>

namespace morvel::http {

std::string latency_text(std::chrono::steady_clock::duration took) {
  return fmt::format("{:.3f} ms", std::chrono::duration<double, std::milli>(took).count());
}

}  // namespace morvel::http
