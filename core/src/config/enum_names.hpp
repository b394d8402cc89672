#pragma once
// The texts of config.toml's enumerations, in the order of their enumerators: what the reader
// accepts and what to_string gives.

#include <array>
#include <string_view>

namespace morvel_core::config::names {

inline constexpr std::array<std::string_view, 2> k_auth_modes = {"tailscale", "none"};
inline constexpr std::array<std::string_view, 2> k_roles = {"inbox", "library"};
inline constexpr std::array<std::string_view, 2> k_transfers = {"copy", "move"};
inline constexpr std::array<std::string_view, 2> k_collisions = {"suffix", "skip"};
inline constexpr std::array<std::string_view, 2> k_batch_orders = {"newest_first", "oldest_first"};
inline constexpr std::array<std::string_view, 3> k_delete_modes = {"folder", "trash", "permanent"};
inline constexpr std::array<std::string_view, 2> k_codecs = {"mp3", "aac"};

}  // namespace morvel_core::config::names
