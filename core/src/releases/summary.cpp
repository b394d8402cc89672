// Release summaries: what the rows of one release agree on, and what its folder name says.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "morvel_core/releases.hpp"
#include "releases/rows.hpp"

namespace morvel_core::releases {
namespace {

// Release folder names parsed before. Every listing parses the name of every release, and the
// names of an Inbox rarely change between listings; parsing is a pure function of the name, so
// earlier results are reused. Shared by all threads; emptied when it grows past its bound.
class ParsedNames {
 public:
  ParsedName get(std::string_view name) {
    {
      // The lock covers only the lookup and, further down, the insert, so parsing never holds up
      // other threads. Two threads that miss the same name both parse it; emplace keeps the first
      // entry, and both results are equal. The entry is returned by copy because another thread
      // may clear the map.
      const std::lock_guard lock(mutex_);
      if (const auto it = names_.find(name); it != names_.end()) return it->second;
    }
    ParsedName parsed = parse_release_name(name);
    const std::lock_guard lock(mutex_);
    if (names_.size() >= max_names) names_.clear();
    names_.emplace(std::string(name), parsed);
    return parsed;
  }

 private:
  static constexpr std::size_t max_names = 20'000;
  // Together with the transparent equality, this lets find take the string_view as it is, without
  // building a string for each lookup.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mutex_;
  std::unordered_map<std::string, ParsedName, Hash, std::equal_to<>> names_;
};

ParsedName parsed_name(std::string_view name) {
  static ParsedNames names;
  return names.get(name);
}

}  // namespace

namespace detail {

void Summary::Agreed::add(const std::optional<std::string_view>& value) {
  if (!value) return;
  ++carriers_;
  if (!value_) {
    value_.emplace(*value);
  } else if (!differ_ && *value_ != *value) {
    // Once set, this stays set: a later row that carries value_ again does not restore the
    // agreement.
    differ_ = true;
  }
}

std::optional<std::string> Summary::Agreed::of(std::uint32_t rows) const {
  // Widened to 64 bits so that doubling can't overflow. With 5 rows, 3 carriers pass (6 is not
  // below 5) and 2 fail (4 is).
  if (!value_ || differ_ || std::uint64_t{carriers_} * 2 < rows) return std::nullopt;
  return value_;
}

void Summary::add(const RowView& row) {
  album_artist_.add(row.album_artist);
  artist_.add(row.artist);
  album_.add(row.original_album);
  // Three are enough, as finish only asks whether there are that many.
  if (row.artist && artists_.size() < 3 && std::find(artists_.begin(), artists_.end(), *row.artist) == artists_.end()) {
    artists_.emplace_back(*row.artist);
  }
  if (row.year && (!year_ || *row.year > *year_)) year_ = row.year;
  const auto format = std::lower_bound(formats_.begin(), formats_.end(), row.format);
  if (format == formats_.end() || *format != row.format) formats_.emplace(format, row.format);
  // The first row's mtime replaces the initial 0 outright, so a release whose times are all
  // negative still gets its latest one.
  added_at_ = track_count_ == 0 ? row.mtime : std::max(added_at_, row.mtime);
  ++track_count_;
  if (row.unreadable) ++unreadable_;
  if (row.duration_ms) duration_ms_ += *row.duration_ms;
}

Release Summary::finish(std::string_view folder, std::string_view key) const {
  const bool loose = key.empty();
  const ParsedName parsed = loose ? ParsedName{std::string(loose_files_title), {}, std::nullopt, std::nullopt}
                                  : parsed_name(key);
  Release r;
  r.folder = folder;
  r.key = key;
  r.title = parsed.title;
  // Loose files keep the fixed title and get no artist. For a release the artist is tried in
  // order: the agreed album artist, the agreed artist, three distinct artists counted as various,
  // then the folder name.
  if (!loose) {
    if (auto album = album_.of(track_count_)) r.title = std::move(*album);
    std::optional<std::string> artist = album_artist_.of(track_count_);
    if (!artist) artist = artist_.of(track_count_);
    if (!artist && artists_.size() >= 3) artist = "Various Artists";
    if (!artist) artist = parsed.artist;
    if (artist) artist = various(*artist);
    r.artist = std::move(artist);
  }
  // The latest year among the rows wins; the folder name's year counts only when no row has one.
  r.year = year_ ? year_ : parsed.year;
  r.tags = parsed.tags;
  r.formats = formats_;
  r.track_count = track_count_;
  r.unreadable = unreadable_;
  r.duration_ms = duration_ms_;
  r.added_at = added_at_;
  return r;
}

}  // namespace detail

Release summarize(std::string_view folder, std::string_view key,
                  std::span<const std::reference_wrapper<const Row>> rows) {
  detail::Summary summary;
  for (const Row& row : rows) summary.add(detail::view_of(row));
  return summary.finish(folder, key);
}

}  // namespace morvel_core::releases
