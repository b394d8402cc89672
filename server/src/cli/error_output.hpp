#pragma once

#include <exception>
#include <string>

namespace morvel {

// The text printed on standard error for a failed command: "Error: " and the outermost message,
// then, when the error carries causes (std::throw_with_nested), an empty line, "Caused by:" and one
// line per cause, outermost first.
std::string format_error(const std::exception& error);

}  // namespace morvel
