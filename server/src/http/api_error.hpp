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
      : std::runtime_error(message), status_(status), code_(code) {}

  unsigned status() const { return status_; }
  std::string_view code() const { return code_; }
  std::string_view message() const { return what(); }

  Response to_response() const;
  std::string body() const;

 private:
  unsigned status_;
  const char* code_;
};

// Turns an unexpected failure into 500 "internal" whose message is the failure's outermost
// message (not its causes), and logs it at ERROR as "request failed" with the field error.
ApiError internal_error(const std::exception& failure);
ApiError internal_error(std::exception_ptr failure);

}  // namespace morvel::http
