/*
 * Formats latencies and HTTP versions as text and logs how a request ended. With debug on, a 5xx
 * answer gets both the debug line and the error line.
 */
#include "http/trace.hpp"

#include <string_view>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "morvel_core/log.hpp"

namespace morvel::http {

std::string latency_text(std::chrono::steady_clock::duration took) {
  return fmt::format("{:.3f} ms", std::chrono::duration<double, std::milli>(took).count());
}

// Versions are the major digit times ten plus the minor, so 20 gives "HTTP/2.0".
std::string version_text(unsigned v) { return v == 10 ? "HTTP/1.0" : v == 11 ? "HTTP/1.1" : "HTTP/" + std::to_string(v / 10) + "." + std::to_string(v % 10); }


void trace_finished(const Request& req, bool debug, unsigned status, std::chrono::steady_clock::duration took) {
  // Leaves before any text is formatted when neither line would be written.
  if (!debug && status < 500) return;
  const std::string latency = latency_text(took);
  if (debug) {
    morvel_core::log::debug("morvel::http", "finished processing request",
               {{"method", req.method_text()}, {"uri", req.target()}, {"latency", latency}, {"status", status}});
  }
  // The upper bound matters: a status of 600 passes the check above but is no server error.
  if (status >= 500 && status <= 599) {
    // For 503 the classification reads "Status code: 503 Service Unavailable".
    const std::string reason(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
    morvel_core::log::error("morvel::http", "response failed",
               {{"method", req.method_text()},
                {"uri", req.target()},
                {"classification", fmt::format("Status code: {} {}", status, reason)},
                {"latency", latency}});
  }
}

}  // namespace morvel::http
