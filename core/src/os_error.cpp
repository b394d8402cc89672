/*
 * Renders a system error as its message and number, as in "Permission denied (os error 13)".
 */
#include "morvel_core/os_error.hpp"

namespace morvel_core {

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

}  // namespace morvel_core
