// The TRACK element: the attributes Rekordbox shows, in a fixed order, present only when the
// track has the value.

#include "track_element.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "morvel_core/curation/tag_support.hpp"
#include "morvel_core/dates.hpp"
#include "morvel_core/rekordbox.hpp"

namespace morvel_core::rekordbox {

namespace {

// Turns one track into one XML line of the collection document. The constructor resolves the
// energy colours to codes once; write then appends the attributes to the caller's string, so the
// order of its statements is the order in the output. Values are escaped on the way through
// attribute, while attribute names are written as given. An instance remembers the last batch date
// between calls, so write changes the object.
void attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_esc(out, value);
  out += '"';
}

template <typename Int>
void number(std::string& out, std::string_view name, Int value) {
  attribute(out, name, fmt::format_int(value).c_str());
}

// An empty text counts as missing: an empty title falls back to the file name, and an empty artist
// gives no attribute.
bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

std::optional<std::string_view> colour_code(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> k_codes{{
      {"Pink", "0xFF007F"},
      {"Rose", "0xFF007F"},
      {"Red", "0xFF0000"},
      {"Orange", "0xFFA500"},
      {"Yellow", "0xFFFF00"},
      {"Lemon", "0xFFFF00"},
      {"Green", "0x00FF00"},
      {"Aqua", "0x25FDE9"},
      {"Turquoise", "0x25FDE9"},
      {"Blue", "0x0000FF"},
      {"Purple", "0x660099"},
      {"Violet", "0x660099"},
  }};
  // The match is exact, case included: "Red" is found, "red" is not.
  for (const auto& [n, code] : k_codes) {
    if (n == name) return code;
  }
  return std::nullopt;
}

TrackElement::TrackElement(const taxonomy::Taxonomy& tax, const config::Config& config) : tax_(tax), config_(config) {
  // Kept apart from colours_, because a level whose first energy has no usable colour must still
  // shut out the later energies of that level.
  std::map<std::int32_t, bool> seen;
  for (const auto& energy : tax.energies()) {
    if (!seen.emplace(energy.level, true).second) continue;  // the first energy of a level decides
    if (!energy.colour) continue;
    if (const auto code = colour_code(*energy.colour)) colours_.emplace(energy.level, *code);
  }
}

// The returned pointer leads into last_date_, so its text holds only until a call with another
// batch.
const std::string* TrackElement::date_added(const std::optional<std::string>& batch) {
  if (!batch) return nullptr;
  if (last_batch_ != batch) {
    last_batch_ = batch;
    const auto date = dates::parse(*batch, config_.inbox.batch_format);
    // A batch that doesn't parse is remembered as an empty date, so its other tracks don't parse
    // it again.
    last_date_ = date ? dates::format(*date, "%Y-%m-%d") : std::string();
  }
  return last_date_.empty() ? nullptr : &last_date_;
}

void TrackElement::write(std::string& out, std::uint32_t track_id, const db::Track& t) {
  out += "    <TRACK";
  number(out, "TrackID", track_id);

  std::string name = has_text(t.title) ? *t.title : t.file_name;
  if (has_text(t.mix)) name += " (" + *t.mix + ")";
  attribute(out, "Name", name);
  if (has_text(t.artist)) attribute(out, "Artist", *t.artist);
  const auto tags = curation::album_tags_for(t, tax_, config_);
  if (has_text(tags.album)) attribute(out, "Album", *tags.album);
  if (has_text(tags.genre)) attribute(out, "Genre", *tags.genre);
  if (has_text(t.label)) attribute(out, "Label", *t.label);
  if (t.year && *t.year > 0) number(out, "Year", *t.year);
  if (t.track_no) number(out, "TrackNumber", *t.track_no);
  if (t.duration_ms && *t.duration_ms >= 0) {
    // Rounded to the nearest second, halves up (written without overflow for any value).
    const std::int64_t ms = *t.duration_ms;
    // 1499 ms gives 1 and 1500 ms gives 2. Adding 500 before dividing could overflow near the
    // largest value.
    number(out, "TotalTime", ms / 1000 + (ms % 1000 >= 500 ? 1 : 0));
  }
  if (const std::string* date = date_added(t.batch)) attribute(out, "DateAdded", *date);
  const std::string comments = tax_.render_labels(t.labels);
  if (!comments.empty()) attribute(out, "Comments", comments);
  // Ratings above 5 count as 5, so 3 gives 153 while 5 and 7 both give 255.
  if (t.rating > 0) number(out, "Rating", std::min(t.rating, 5) * 51);
  if (config_.rekordbox.colour_by_energy && has_text(t.genre_code) && t.energy != 0) {
    if (const auto it = colours_.find(t.energy); it != colours_.end()) attribute(out, "Colour", it->second);
  }
  attribute(out, "Location", location(t.path));
  out += "/>\n";
}

}  // namespace morvel_core::rekordbox
