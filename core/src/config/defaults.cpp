// Defaults of config.toml's keys and the texts of its enumerations.

#include "config/enum_names.hpp"
#include "morvel_core/config.hpp"

namespace morvel_core::config {

// The starter file writes out the same six extensions, so a change here belongs in starter.cpp as
// well.
std::vector<std::string> default_extensions() { return {"mp3", "aiff", "aif", "wav", "flac", "m4a"}; }
// A strftime pattern: 16 October 2026 gives 20261016.
std::string default_batch_format() { return "%Y%m%d"; }
std::vector<std::string> default_transcode_exts() { return {"aiff", "aif"}; }
// The "~" is literal text at this point; expand_tilde is the function that replaces such a prefix.
std::string default_cache_dir() { return "~/.cache/tavernel/transcode"; }
std::string default_xml_path() { return "~/Music/tavernel/rekordbox.xml"; }

// The enumerator's value is the index into its name table, so both must keep the same order. at()
// throws std::out_of_range for a value beyond the table.
std::string_view to_string(AuthMode v) { return names::k_auth_modes.at(static_cast<std::size_t>(v)); }
std::string_view to_string(Role v) { return names::k_roles.at(static_cast<std::size_t>(v)); }
std::string_view to_string(Transfer v) { return names::k_transfers.at(static_cast<std::size_t>(v)); }
std::string_view to_string(OnCollision v) { return names::k_collisions.at(static_cast<std::size_t>(v)); }
std::string_view to_string(BatchOrder v) { return names::k_batch_orders.at(static_cast<std::size_t>(v)); }
std::string_view to_string(DeleteMode v) { return names::k_delete_modes.at(static_cast<std::size_t>(v)); }
std::string_view to_string(Codec v) { return names::k_codecs.at(static_cast<std::size_t>(v)); }

}  // namespace morvel_core::config
