// JSON documents of releases: every member written, absent optional values as null.

#include "morvel_core/releases.hpp"

#include "morvel_core/json_text.hpp"

namespace morvel_core::releases {
namespace {

// Writes releases as JSON, either into a JSON value or straight into a text writer. Both forms of
// a release go through release_fields, so they share the same members in the same order, and a
// member added there reaches both. Groups and details are built as JSON values only.
template <typename T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

template <typename T>
nlohmann::ordered_json as_json(const T& v) {
  return nlohmann::ordered_json(v);
}

// More specialised than the overload above, so overload resolution picks it for optional members
// and an empty one becomes null.
template <typename T>
nlohmann::ordered_json as_json(const std::optional<T>& v) {
  return opt(v);
}

// Every member of a release in the order of its JSON object, each handed to field(name, value).
template <typename Field>
void release_fields(const Release& r, Field&& field) {
  field("folder", r.folder);
  field("key", r.key);
  field("artist", r.artist);
  field("title", r.title);
  field("year", r.year);
  field("tags", r.tags);
  field("formats", r.formats);
  field("track_count", r.track_count);
  field("unreadable", r.unreadable);
  field("duration_ms", r.duration_ms);
  field("added_at", r.added_at);
  field("matches", r.matches);
  field("skipped", r.skipped);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Release& r) {
  j = nlohmann::ordered_json::object();
  release_fields(r, [&](const char* name, const auto& v) { j[name] = as_json(v); });
}

void write_json(JsonText& out, const Release& r) {
  out.begin_object();
  // Optionals are handed over as they are, without as_json, so JsonText::field has to handle them
  // itself.
  release_fields(r, [&](const char* name, const auto& v) { out.field(name, v); });
  out.end_object();
}

void to_json(nlohmann::ordered_json& j, const TrackGroup& g) {
  j = nlohmann::ordered_json::object();
  j["name"] = opt(g.name);
  j["tracks"] = g.tracks;
}

void to_json(nlohmann::ordered_json& j, const ReleaseDetail& d) {
  j = nlohmann::ordered_json::object();
  j["release"] = d.release;
  // Each element is converted by the to_json for TrackGroup above; no groups give an empty array.
  j["groups"] = d.groups;
}

}  // namespace morvel_core::releases
