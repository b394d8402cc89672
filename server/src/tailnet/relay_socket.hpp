#pragma once
// The Unix socket through which the tailnet helper reaches the server: a socket file in a folder of
// the data folder's that only this user may enter. A stream over it costs the kernel far less than
// one over loopback TCP, and every relayed request crosses it twice.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace morvel::net {

// Makes "<data_dir>/relay" (mode 0700, this user's, a symbolic link refused) and clears the way for
// its socket file `name` ("server.sock" for the relay's requests, "handoff.sock" for the phone
// connections the helper hands over), removing a socket left by a server that didn't stop cleanly (the
// data folder's lock keeps any other server away from it). Returns the socket's path; throws
// std::runtime_error naming the path when the folder can't be made safe, when something other than
// a socket is in the way, or when the path is too long for a socket address.
std::filesystem::path prepare_relay_socket(const std::filesystem::path& data_dir,
                                           std::string_view name = "server.sock");

// The longest socket path the system takes, in bytes.
std::size_t longest_socket_path();

}  // namespace morvel::net
