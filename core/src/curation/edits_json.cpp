// Reading a TrackPatch from JSON.

#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "morvel_core/json_strict.hpp"
#include "morvel_core/curation/edits.hpp"

namespace morvel_core::curation {
namespace {

using nlohmann::json;

// Builds a TrackPatch from a JSON object, one typed reader per field. A missing or null member
// leaves its field unset, and a wrong type throws PatchReadError through wrong(), so no partly
// read patch is returned. Only types and integer width are checked here; whether a genre, energy
// or rating is acceptable is decided later, in patch_tracks.
[[noreturn]] void wrong(std::string_view key, std::string_view expected) {
  throw PatchReadError(fmt::format("invalid type for `{}`: expected {}", key, expected));
}

// An empty string stays a set value, unlike null: for genre_code, "" makes write_patch store NULL,
// while null leaves the genre alone.
std::optional<std::string> text_of(const json& j, std::string_view key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) wrong(key, "a string");
  return it->get<std::string>();
}

std::optional<std::int32_t> i32_of(const json& j, std::string_view key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  // Unsigned values are compared before any signed conversion: 18446744073709551615 read as int64
  // would become -1 and pass the range check below.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) wrong(key, "a 32-bit integer");
    return static_cast<std::int32_t>(v);
  }
  // A float is refused even when whole, such as 3.0.
  if (!it->is_number_integer()) wrong(key, "a 32-bit integer");
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    wrong(key, "a 32-bit integer");
  return static_cast<std::int32_t>(v);
}

std::optional<bool> bool_of(const json& j, std::string_view key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) wrong(key, "a boolean");
  return it->get<bool>();
}

// An empty list counts as set: "labels": [] clears a track's labels, unless add_labels supplies
// some, while a missing member keeps them. One element that is not a string refuses the whole
// list.
std::optional<std::vector<std::string>> list_of(const json& j, std::string_view key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) wrong(key, "a list of strings");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_string()) wrong(key, "a list of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// Members other than these seven are ignored without an error.
TrackPatch TrackPatch::from_json(const json& j) {
  if (!j.is_object()) throw PatchReadError("invalid type: expected an object");
  TrackPatch p;
  p.genre_code = text_of(j, "genre_code");
  p.energy = i32_of(j, "energy");
  p.rating = i32_of(j, "rating");
  p.liked = bool_of(j, "liked");
  p.labels = list_of(j, "labels");
  p.add_labels = list_of(j, "add_labels");
  p.remove_labels = list_of(j, "remove_labels");
  return p;
}

TrackPatch TrackPatch::from_json_text(std::string_view text) {
  json j;
  try {
    j = json_strict::parse(text);
  } catch (const json_strict::DuplicateMember& e) {
    throw PatchReadError(e.what());
  } catch (const json::exception& e) {
    throw PatchReadError(e.what());
  }
  return from_json(j);
}

}  // namespace morvel_core::curation
