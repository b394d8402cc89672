// The release list: rows grouped into releases, searched and sorted.

#include <algorithm>
#include <map>
#include <utility>

#include "morvel_core/releases.hpp"
#include "morvel_core/text.hpp"
#include "releases/rows.hpp"

namespace morvel_core::releases {
namespace {

using Terms = std::vector<std::string_view>;

bool contains_all(std::string_view text, const Terms& terms) {
  return std::all_of(terms.begin(), terms.end(),
                     [&](std::string_view term) { return text.find(term) != std::string_view::npos; });
}

std::string artist_and_title(const Release& r) { return r.artist.value_or("") + " " + r.title; }

// A release with its folded name, computed once for the sort.
struct Listed {
  Release release;
  std::string name;
};

bool before(const Listed& a, const Listed& b, ReleaseSort sort) {
  const bool a_loose = a.release.key.empty();
  const bool b_loose = b.release.key.empty();
  if (a_loose != b_loose) return b_loose;
  if (sort == ReleaseSort::newest && a.release.added_at != b.release.added_at) {
    return a.release.added_at > b.release.added_at;
  }
  if (sort == ReleaseSort::year) {
    const auto& x = a.release.year;
    const auto& y = b.release.year;
    if (x.has_value() != y.has_value()) return x.has_value();
    if (x && *x != *y) return *x > *y;
  }
  return natural_cmp(a.name, b.name) < 0;
}

}  // namespace

std::vector<Release> list_releases(db::Connection& conn, std::optional<std::string_view> folder,
                                   std::optional<std::string_view> search, ReleaseSort sort, bool skipped) {
  const std::string folded_search = search ? fold(*search) : std::string();
  const Terms terms = text::split_whitespace(folded_search);

  // Rows of one release mostly come one after another, so the last group is tried first. Each
  // group owns its rows: no list of all rows is built. A row's search text is matched as it is
  // read, so it is never kept.
  struct Group {
    std::vector<Row> rows;
    std::uint32_t matches = 0;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  auto last = groups.end();
  detail::read_rows(conn, folder, std::nullopt, skipped, !terms.empty(), [&](Row&& row, std::string_view text) {
    if (last == groups.end() || last->first.first != row.folder || last->first.second != row.release_dir) {
      last = groups.try_emplace({row.folder, row.release_dir}).first;
      last->second.rows.reserve(16);
    }
    if (!terms.empty() && contains_all(text, terms)) ++last->second.matches;
    last->second.rows.push_back(std::move(row));
  });

  std::vector<Listed> listed;
  listed.reserve(groups.size());
  for (const auto& [pair, group] : groups) {
    const std::vector<std::reference_wrapper<const Row>> members(group.rows.begin(), group.rows.end());
    Release r = summarize(pair.first, pair.second, members);
    r.skipped = skipped;
    // Folding the parts apart gives the same text as folding them joined by a space.
    std::string name = fold(artist_and_title(r));
    if (!terms.empty()) {
      if (group.matches == 0 && !contains_all(fold(r.key) + " " + name, terms)) continue;
      if (group.matches > 0) r.matches = group.matches;
    }
    listed.push_back({std::move(r), std::move(name)});
  }

  std::stable_sort(listed.begin(), listed.end(), [sort](const Listed& a, const Listed& b) { return before(a, b, sort); });
  std::vector<Release> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(std::move(l.release));
  return out;
}

}  // namespace morvel_core::releases
