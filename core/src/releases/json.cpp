// JSON documents of releases: every member written, absent optional values as null.

#include "morvel_core/releases.hpp"

namespace morvel_core::releases {
namespace {

template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Release& r) {
  j = nlohmann::ordered_json::object();
  j["folder"] = r.folder;
  j["key"] = r.key;
  j["artist"] = opt(r.artist);
  j["title"] = r.title;
  j["year"] = opt(r.year);
  j["tags"] = r.tags;
  j["formats"] = r.formats;
  j["track_count"] = r.track_count;
  j["unreadable"] = r.unreadable;
  j["duration_ms"] = r.duration_ms;
  j["added_at"] = r.added_at;
  j["matches"] = opt(r.matches);
  j["skipped"] = r.skipped;
}

void to_json(nlohmann::ordered_json& j, const TrackGroup& g) {
  j = nlohmann::ordered_json::object();
  j["name"] = opt(g.name);
  j["tracks"] = g.tracks;
}

void to_json(nlohmann::ordered_json& j, const ReleaseDetail& d) {
  j = nlohmann::ordered_json::object();
  j["release"] = d.release;
  j["groups"] = d.groups;
}

}  // namespace morvel_core::releases
