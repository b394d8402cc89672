#pragma once
// The helper's log: one line per message on standard error, each starting with the local date and
// time ("2026/12/14 19:45:03 "), written in one piece. Messages are escaped so that no text from the
// node or a caller can start a new line or change the terminal.

#include <string>
#include <string_view>

namespace morvelnet {

// "2026/12/14 19:45:03 " and the escaped message, with a line feed.
std::string log_line(std::string_view message);

// Writes log_line(message) to standard error.
void log(std::string_view message);

}  // namespace morvelnet
