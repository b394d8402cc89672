// Release summaries: what the rows of one release agree on, and what its folder name says.

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "morvel_core/releases.hpp"

namespace morvel_core::releases {
namespace {

using Rows = std::span<const std::reference_wrapper<const Row>>;

// The value that at least half of the rows carry, when every row that carries one carries the
// same (byte for byte).
template <typename T>
std::optional<T> agreed(Rows rows, const std::optional<T> Row::*member) {
  const std::optional<T>* common = nullptr;
  std::size_t carriers = 0;
  for (const Row& row : rows) {
    const auto& value = row.*member;
    if (!value) continue;
    if (common != nullptr && **common != *value) return std::nullopt;
    common = &value;
    ++carriers;
  }
  if (common == nullptr || carriers * 2 < rows.size()) return std::nullopt;
  return *common;
}

std::size_t distinct_artists(Rows rows) {
  std::set<std::string_view> seen;
  for (const Row& row : rows) {
    if (row.artist) seen.insert(*row.artist);
  }
  return seen.size();
}

std::optional<std::string> release_artist(Rows rows, const ParsedName& parsed) {
  std::optional<std::string> artist = agreed(rows, &Row::album_artist);
  if (!artist) artist = agreed(rows, &Row::artist);
  if (!artist && distinct_artists(rows) >= 3) artist = "Various Artists";
  if (!artist) artist = parsed.artist;
  if (artist) artist = various(*artist);
  return artist;
}

// Release folder names parsed before. Every listing parses the name of every release, and the
// names of an Inbox rarely change between listings; parsing is a pure function of the name, so
// earlier results are reused. Shared by all threads; emptied when it grows past its bound.
class ParsedNames {
 public:
  ParsedName get(std::string_view name) {
    {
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

Release summarize(std::string_view folder, std::string_view key, Rows rows) {
  const bool loose = key.empty();
  const ParsedName parsed = loose ? ParsedName{std::string(loose_files_title), {}, std::nullopt, std::nullopt}
                                  : parsed_name(key);
  Release r;
  r.folder = folder;
  r.key = key;
  r.title = parsed.title;
  if (!loose) {
    if (auto album = agreed(rows, &Row::original_album)) r.title = std::move(*album);
    r.artist = release_artist(rows, parsed);
  }
  for (const Row& row : rows) {
    if (row.year && (!r.year || *row.year > *r.year)) r.year = row.year;
  }
  if (!r.year) r.year = parsed.year;
  r.tags = parsed.tags;

  std::set<std::string_view> formats;
  for (const Row& row : rows) {
    formats.insert(row.format);
    ++r.track_count;
    if (row.unreadable) ++r.unreadable;
    if (row.duration_ms) r.duration_ms += *row.duration_ms;
    r.added_at = r.track_count == 1 ? row.mtime : std::max(r.added_at, row.mtime);
  }
  r.formats.assign(formats.begin(), formats.end());
  return r;
}

}  // namespace morvel_core::releases
