// The release list: rows grouped into releases, searched and sorted.

#include <algorithm>
#include <unordered_map>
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
  if (const auto by_name = natural_cmp(a.name, b.name); by_name != 0) return by_name < 0;
  // The same name: by folder and key, as texts.
  return std::pair<std::string_view, std::string_view>(a.release.folder, a.release.key) <
         std::pair<std::string_view, std::string_view>(b.release.folder, b.release.key);
}

// A release by folder and key; looked up by views of the row's texts.
using ReleaseRef = std::pair<std::string, std::string>;
using RefView = std::pair<std::string_view, std::string_view>;
struct RefHash {
  using is_transparent = void;
  std::size_t operator()(RefView r) const {
    const std::size_t h = std::hash<std::string_view>{}(r.first);
    return h ^ (std::hash<std::string_view>{}(r.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  std::size_t operator()(const ReleaseRef& r) const { return (*this)(RefView(r.first, r.second)); }
};
struct RefEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return RefView(a.first, a.second) == RefView(b.first, b.second);
  }
};

}  // namespace

std::vector<Release> list_releases(db::Connection& conn, std::optional<std::string_view> folder,
                                   std::optional<std::string_view> search, ReleaseSort sort, bool skipped) {
  const std::string folded_search = search ? fold(*search) : std::string();
  const Terms terms = text::split_whitespace(folded_search);

  // Each release's rows are added up as they are read: no row is kept. Rows of one release mostly
  // come one after another, so the last group is tried before the table. A row's search text is
  // matched as it is read, so it is never kept either.
  struct Group {
    detail::Summary summary;
    std::uint32_t matches = 0;
  };
  std::unordered_map<ReleaseRef, Group, RefHash, RefEqual> groups;
  Group* last = nullptr;
  std::string last_folder;
  std::string last_key;
  detail::read_rows(conn, folder, std::nullopt, skipped, !terms.empty(),
                    [&](const detail::RowView& row, std::string_view text) {
                      if (last == nullptr || last_folder != row.folder || last_key != row.release_dir) {
                        const RefView ref(row.folder, row.release_dir);
                        auto it = groups.find(ref);
                        if (it == groups.end()) it = groups.try_emplace(ReleaseRef(ref.first, ref.second)).first;
                        last = &it->second;
                        last_folder = row.folder;
                        last_key = row.release_dir;
                      }
                      if (!terms.empty() && contains_all(text, terms)) ++last->matches;
                      last->summary.add(row);
                    });

  std::vector<Listed> listed;
  listed.reserve(groups.size());
  for (const auto& [ref, group] : groups) {
    Release r = group.summary.finish(ref.first, ref.second);
    r.skipped = skipped;
    // Folding the parts apart gives the same text as folding them joined by a space.
    std::string name = fold(artist_and_title(r));
    if (!terms.empty()) {
      if (group.matches == 0 && !contains_all(fold(r.key) + " " + name, terms)) continue;
      if (group.matches > 0) r.matches = group.matches;
    }
    listed.push_back({std::move(r), std::move(name)});
  }

  std::sort(listed.begin(), listed.end(), [sort](const Listed& a, const Listed& b) { return before(a, b, sort); });
  std::vector<Release> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(std::move(l.release));
  return out;
}

}  // namespace morvel_core::releases
