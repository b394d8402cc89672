// The built-in standard, read once per process on first use.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "morvel_core/taxonomy/reading.hpp"

namespace morvel_core::taxonomy {
namespace embedded {
std::string_view hvk_text();
}

namespace {

RawStandard read_builtin() {
  try {
    return read_standard(embedded::hvk_text());
  } catch (const std::exception& e) {
    // The text is part of the program: a reading failure is a defect of this build.
    std::fprintf(stderr, "config/hvk.toml is valid: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

const RawStandard& standard() {
  // A function-local static: initialised exactly once, other first callers wait for it.
  static const RawStandard parsed = read_builtin();
  return parsed;
}

}  // namespace morvel_core::taxonomy
