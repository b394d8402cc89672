// Defaults of config.toml's keys and the texts of its enumerations.

#include "morvel_core/config.hpp"

namespace morvel_core::config {

std::vector<std::string> default_extensions() { return {"mp3", "aiff", "aif", "wav", "flac", "m4a"}; }
std::string default_batch_format() { return "%Y%m%d"; }
std::vector<std::string> default_transcode_exts() { return {"aiff", "aif"}; }
std::string default_cache_dir() { return "~/.cache/tavernel/transcode"; }
std::string default_xml_path() { return "~/Music/tavernel/rekordbox.xml"; }

std::string_view to_string(AuthMode v) { return v == AuthMode::tailscale ? "tailscale" : "none"; }
std::string_view to_string(Role v) { return v == Role::inbox ? "inbox" : "library"; }
std::string_view to_string(Transfer v) { return v == Transfer::copy ? "copy" : "move"; }
std::string_view to_string(OnCollision v) { return v == OnCollision::suffix ? "suffix" : "skip"; }
std::string_view to_string(BatchOrder v) { return v == BatchOrder::newest_first ? "newest_first" : "oldest_first"; }
std::string_view to_string(DeleteMode v) {
  switch (v) {
    case DeleteMode::folder: return "folder";
    case DeleteMode::trash: return "trash";
    default: return "permanent";
  }
}
std::string_view to_string(Codec v) { return v == Codec::mp3 ? "mp3" : "aac"; }

}  // namespace morvel_core::config
