#pragma once
// The helper program's entry, shared by `morvel-net` and its test stand-in: command line, start of
// the node, the main loop that prints status lines and starts the relay, and the input reader.

#include <functional>
#include <memory>

#include "morvelnet/backend.hpp"
#include "morvelnet/node.hpp"

namespace morvelnet {

using BackendFactory = std::function<std::unique_ptr<Backend>(const Config&)>;

// Runs the program; returns its exit status (the end of standard input exits the process itself).
int run_helper(int argc, char** argv, const BackendFactory& make_backend);

// The longest input line, in bytes before its line end; a longer one ends the program.
inline constexpr std::size_t k_max_input_line = 65535;

// Reads lines from a descriptor until its end, a read error or a line longer than
// k_max_input_line; calls on_line for each (carriage return before the line feed dropped).
void read_lines(int fd, const std::function<void(const std::string&)>& on_line);

// True for the logout command: "logout" with nothing but white space around it.
bool is_logout(const std::string& line);

}  // namespace morvelnet
