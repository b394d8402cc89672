#pragma once
// Request tracing helpers of the HTTP layer (log component "morvel::http").

#include <chrono>
#include <string>

namespace morvel::http {

// A latency as the trace writes it: fixed-point milliseconds, "0.052 ms", "1234.568 ms".
std::string latency_text(std::chrono::steady_clock::duration took);

}  // namespace morvel::http
