#pragma once
// A request the HTTP layer refuses before (or instead of) the handler's own work: a body or
// query string that cannot be read into what the handler asked for. Answered as plain text.

#include <stdexcept>
#include <string>

namespace morvel::http {

class Rejection : public std::runtime_error {
 public:
  Rejection(unsigned status, const std::string& reason) : std::runtime_error(reason), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

}  // namespace morvel::http
