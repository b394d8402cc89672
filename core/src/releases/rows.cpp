#include "releases/rows.hpp"

#include "releases/folding.hpp"

#include <array>
#include <set>
#include <string>
#include <utility>

namespace morvel_core::releases {
namespace detail {
namespace {

constexpr std::string_view select_rows =
    "SELECT folder, COALESCE(release_dir, ''), artist, album_artist, original_album, year,\n"
    "format, duration_ms, mtime, state = 'unreadable'";
// Read only to build the search text.
constexpr std::string_view search_columns = ", title, mix, label, rel_path";
constexpr std::string_view from_tracks = "\nFROM tracks\nWHERE ";
constexpr std::string_view by_folder = "\nAND folder = ?1";
constexpr std::string_view by_key = "\nAND COALESCE(release_dir, '') = ?2";

// The statement for the filters in use. A filter that is off leaves its line out (rather than
// "?n IS NULL OR ..."), so a folder or a release is looked up through the index.
const std::string& statement(bool search, bool folder, bool key) {
  static const std::array<std::string, 8> texts = [] {
    std::array<std::string, 8> out;
    for (int i = 0; i < 8; ++i) {
      std::string sql(select_rows);
      if (i & 4) sql += search_columns;
      sql += from_tracks;
      sql += untriaged_condition;
      if (i & 1) sql += by_folder;
      if (i & 2) sql += by_key;
      out[static_cast<std::size_t>(i)] = std::move(sql);
    }
    return out;
  }();
  return texts[(folder ? 1U : 0U) | (key ? 2U : 0U) | (search ? 4U : 0U)];
}

// Orders (folder, key) pairs whether they hold texts or views of them.
struct ReleaseLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, std::string_view>(a.first, a.second) <
           std::pair<std::string_view, std::string_view>(b.first, b.second);
  }
};

// A tag's folded text, kept while the following rows carry the same tag (the artist and album of a
// release repeat from track to track). Folding texts apart and joining them with a space gives
// what folding them joined gives.
class FoldedTag {
 public:
  std::string_view of(std::string_view value) {
    if (!valid_ || raw_ != value) {
      raw_.assign(value);
      folded_ = fold(value);
      valid_ = true;
    }
    return folded_;
  }

 private:
  std::string raw_;
  std::string folded_;
  bool valid_ = false;
};

// The file's path inside its release folder: rel_path without the leading "{key}/".
std::string_view inner_path(std::string_view rel_path, std::string_view key) {
  if (rel_path.size() > key.size() && rel_path.starts_with(key) && rel_path[key.size()] == '/') {
    return rel_path.substr(key.size() + 1);
  }
  return rel_path;
}

}  // namespace

void read_rows(db::Connection& conn, std::optional<std::string_view> folder, std::optional<std::string_view> key,
               std::optional<bool> skipped, bool search_text, const RowSink& sink) {
  // The skips are few: they are read once and each row's release is looked up among them, which
  // costs far less than a subquery per row.
  std::set<std::pair<std::string, std::string>, ReleaseLess> skips;
  if (skipped) {
    auto sk = conn.prepare(folder ? "SELECT folder, release_dir FROM skipped_releases WHERE folder = ?1"
                                  : "SELECT folder, release_dir FROM skipped_releases");
    if (folder) sk.bind(1, *folder);
    while (sk.step()) skips.emplace(sk.row().get<std::string>(0), sk.row().get<std::string>(1));
  }

  auto st = conn.prepare(statement(search_text, folder.has_value(), key.has_value()));
  if (folder) st.bind(1, *folder);
  if (key) st.bind(2, *key);

  std::array<FoldedTag, 3> release_tags;
  std::string rest;
  std::string text;  // the search text of the current row
  std::string last_folder;
  std::string last_dir;
  bool last_known = false;
  bool last_skipped = false;
  while (st.step()) {
    const auto r = st.row();
    RowView row;
    row.folder = r.get<std::string_view>(0);
    row.release_dir = r.get<std::string_view>(1);
    if (skipped) {
      // The rows of a release mostly come one after another: the last answer is reused for them.
      if (!last_known || last_folder != row.folder || last_dir != row.release_dir) {
        last_folder = row.folder;
        last_dir = row.release_dir;
        last_skipped = skips.contains(std::pair<std::string_view, std::string_view>(row.folder, row.release_dir));
        last_known = true;
      }
      if (last_skipped != *skipped) continue;
    }
    row.artist = r.get<std::optional<std::string_view>>(2);
    row.album_artist = r.get<std::optional<std::string_view>>(3);
    row.original_album = r.get<std::optional<std::string_view>>(4);
    row.year = r.get<std::optional<std::int32_t>>(5);
    row.format = r.get<std::string_view>(6);
    row.duration_ms = r.get<std::optional<std::int64_t>>(7);
    row.mtime = r.get<std::int64_t>(8);
    row.unreadable = r.get<bool>(9);
    text.clear();
    if (search_text) {
      // The present values joined by single spaces, folded.
      const auto add = [](std::string& to, std::string_view value, bool& first) {
        if (!first) to += ' ';
        to += value;
        first = false;
      };
      bool first = true;
      std::size_t tag = 0;
      for (const auto* value : {&row.artist, &row.album_artist, &row.original_album}) {
        if (*value) add(text, release_tags[tag].of(**value), first);
        ++tag;
      }
      rest.clear();
      bool rest_first = true;
      for (const int column : {10, 11, 12}) {
        if (!r.is_null(column)) add(rest, r.get<std::string_view>(column), rest_first);
      }
      if (!r.is_null(13)) add(rest, inner_path(r.get<std::string_view>(13), row.release_dir), rest_first);
      if (!rest_first) {
        if (!first) text += ' ';
        fold_append(text, rest);
      }
    }
    sink(row, text);
  }
}

RowView view_of(const Row& row) {
  const auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  return {row.folder,  row.release_dir, view(row.artist), view(row.album_artist), view(row.original_album),
          row.year,    row.format,      row.duration_ms,  row.mtime,              row.unreadable};
}

}  // namespace detail

std::vector<Row> load_rows(db::Connection& conn, std::optional<std::string_view> folder,
                           std::optional<std::string_view> key, std::optional<bool> skipped) {
  std::vector<Row> rows;
  detail::read_rows(conn, folder, key, skipped, true, [&](const detail::RowView& v, std::string_view search_text) {
    const auto text = [](const std::optional<std::string_view>& s) {
      return s ? std::optional<std::string>(*s) : std::nullopt;
    };
    rows.push_back({std::string(v.folder), std::string(v.release_dir), text(v.artist), text(v.album_artist),
                    text(v.original_album), v.year, std::string(v.format), v.duration_ms, v.mtime, v.unreadable,
                    std::string(search_text)});
  });
  return rows;
}

}  // namespace morvel_core::releases
