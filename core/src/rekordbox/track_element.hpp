#pragma once
// The TRACK element of one collection track.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "morvel_core/config.hpp"
#include "morvel_core/db/track.hpp"
#include "morvel_core/taxonomy/taxonomy.hpp"

namespace morvel_core::rekordbox {

// Rekordbox's code for a colour name ("Red" -> "0xFF0000"); none for a name it lacks.
std::optional<std::string_view> colour_code(std::string_view name);

class TrackElement {
 public:
  TrackElement(const taxonomy::Taxonomy& tax, const config::Config& config);

  // Appends the track's line: four spaces, <TRACK with its attributes, />, a line feed.
  void write(std::string& out, std::uint32_t track_id, const db::Track& track);

 private:
  const std::string* date_added(const std::optional<std::string>& batch);

  const taxonomy::Taxonomy& tax_;
  const config::Config& config_;
  // Energy level -> colour code of the first energy of that level, when it has one in the table.
  std::map<std::int32_t, std::string_view> colours_;
  // The last batch name read as a date ("" when it doesn't read): tracks come batch by batch.
  std::optional<std::string> last_batch_;
  std::string last_date_;
};

}  // namespace morvel_core::rekordbox
