// A release's tracks in sub-folder groups.

#include <algorithm>
#include <limits>

#include "morvel_core/releases.hpp"

namespace morvel_core::releases {
namespace {

// Splits a release's tracks into groups named by sub-folder. Each rel_dir is cut into components,
// the leading ones shared by all tracks are dropped, and the remainder becomes the group name,
// stored back in rel_dir. Sorting then brings equal names together, which the last pass depends
// on: it opens a new group whenever the name changes.
std::vector<std::string_view> components(const std::optional<std::string>& rel_dir) {
  std::vector<std::string_view> out;
  if (!rel_dir) return out;
  std::string_view rest = *rel_dir;
  for (;;) {
    const auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Group names in natural order; names that only the natural order finds equal ("CD1", "cd01")
// are still told apart by their bytes, so each group's tracks stay together.
std::weak_ordering compare_groups(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // A missing name sorts before any present one, and two missing names are equal.
  if (!a || !b) return a.has_value() <=> b.has_value();
  if (const auto c = natural_cmp(*a, *b); c != 0) return c;
  return *a <=> *b;
}

bool track_before(const db::Track& a, const db::Track& b) {
  if (const auto c = compare_groups(a.rel_dir, b.rel_dir); c != 0) return c < 0;
  // A missing disc number counts as 0 and sorts first, whereas a missing track number takes the
  // largest value and sorts last.
  const auto disc_a = a.disc_no.value_or(0);
  const auto disc_b = b.disc_no.value_or(0);
  if (disc_a != disc_b) return disc_a < disc_b;
  constexpr auto unnumbered = std::numeric_limits<std::uint32_t>::max();
  const auto no_a = a.track_no.value_or(unnumbered);
  const auto no_b = b.track_no.value_or(unnumbered);
  if (no_a != no_b) return no_a < no_b;
  return natural_cmp(a.file_name, b.file_name) < 0;
}

}  // namespace

std::vector<TrackGroup> group_tracks(std::vector<db::Track> tracks) {
  std::vector<std::vector<std::string_view>> parts;
  parts.reserve(tracks.size());
  for (const auto& t : tracks) parts.push_back(components(t.rel_dir));

  // Shrinks to the length of the shared prefix. "X/CD1" and "X/CD2" leave 1, giving the names
  // "CD1" and "CD2". A track without rel_dir has no components and brings it to 0, so the others
  // keep their full paths.
  std::size_t common = parts.empty() ? 0 : parts.front().size();
  for (const auto& p : parts) {
    // common never exceeds the size of the first entry, so this range also stays within
    // parts.front(), whose end std::mismatch isn't given.
    const auto mismatch = std::mismatch(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min(common, p.size())),
                                        parts.front().begin());
    common = static_cast<std::size_t>(mismatch.first - p.begin());
  }

  std::vector<std::optional<std::string>> names;
  names.reserve(tracks.size());
  for (const auto& p : parts) {
    if (p.size() <= common) {
      names.emplace_back();
      continue;
    }
    std::string name;
    for (std::size_t i = common; i < p.size(); ++i) {
      if (i > common) name += '/';
      name += p[i];
    }
    names.emplace_back(std::move(name));
  }
  // The names point into the old rel_dir texts: assign only after every name is built.
  for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i].rel_dir = std::move(names[i]);

  std::stable_sort(tracks.begin(), tracks.end(), track_before);

  std::vector<TrackGroup> groups;
  for (auto& t : tracks) {
    // The name is copied, not moved, because t still needs its rel_dir when it moves into the
    // group on the next line.
    if (groups.empty() || groups.back().name != t.rel_dir) groups.push_back({t.rel_dir, {}});
    groups.back().tracks.push_back(std::move(t));
  }
  return groups;
}

}  // namespace morvel_core::releases
