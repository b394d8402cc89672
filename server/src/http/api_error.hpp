#pragma once
// The one error answer of the API: an HTTP status, a fixed lower-case snake_case code and a
// message for people, sent as {"error":{"code":..,"message":..}}. Handlers throw it; any other
// exception that leaves a handler becomes 500 "internal" (see `internal_error`).

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace morvel::http {

class ApiError : public std::runtime_error {
 public:
  // `code` is a constant word chosen at the failure site, never text built at run time.
  ApiError(unsigned status, const char* code, const std::string& message)
      : std::runtime_error(message), status_(status), code_(code), message_(message) {}

  unsigned status() const { return status_; }
  std::string_view code() const { return code_; }
  // The whole message: what() ends at a NUL byte that the text may hold (a code as the client sent it).
  const std::string& message() const { return message_; }

  Response to_response() const;
  std::string body() const;

 private:
  unsigned status_;
  const char* code_;
  std::string message_;
};

// Turns an unexpected failure into 500 "internal" whose message is the failure's outermost
// message (not its causes, not a database statement), and logs it at ERROR as "request failed"
// with the field error. A cancelled wait (the client went away) is no server error: DEBUG only.
ApiError internal_error(const std::exception& failure);
// Whether the failure is a wait that was cancelled (Asio's operation_aborted).
bool is_cancellation(const std::exception& failure);
ApiError internal_error(std::exception_ptr failure);

}  // namespace morvel::http
