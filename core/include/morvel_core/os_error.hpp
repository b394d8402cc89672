#pragma once

#include <string>
#include <system_error>

namespace morvel_core {

// A system error as users see it: "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int err);

}  // namespace morvel_core
