#pragma once
// Request tracing helpers of the HTTP layer (log component "morvel::http").

#include <chrono>
#include <string>

#include "http/request.hpp"

namespace morvel::http {

// A latency as the trace writes it: fixed-point milliseconds, "0.052 ms", "1234.568 ms".
std::string latency_text(std::chrono::steady_clock::duration took);

// "HTTP/1.1" for 11.
std::string version_text(unsigned version);

// Traces the end of `req`, answered with `status` after `took`: at debug level when `debug`
// (whether it is on), and an error for a 5xx answer.
void trace_finished(const Request& req, bool debug, unsigned status, std::chrono::steady_clock::duration took);

}  // namespace morvel::http
