// The export status document.

#include "morvel_core/rekordbox.hpp"

namespace morvel_core::rekordbox {

// Builds the export status as a JSON object with its keys in a fixed order; an absent written_at
// or error becomes null, so the set of keys stays the same.
void to_json(nlohmann::ordered_json& j, const ExportStatus& s) {
  j = nlohmann::ordered_json::object();
  j["path"] = s.path;
  j["auto_export"] = s.auto_export;
  j["written_at"] = s.written_at ? nlohmann::ordered_json(*s.written_at) : nlohmann::ordered_json(nullptr);
  j["tracks"] = s.tracks;
  j["playlists"] = s.playlists;
  j["needs_reload"] = s.needs_reload;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
}

}  // namespace morvel_core::rekordbox
