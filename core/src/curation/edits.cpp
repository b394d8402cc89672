// Track edits: every check first, then one transaction for all the tracks.

#include "morvel_core/curation/edits.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "morvel_core/db/query.hpp"
#include "morvel_core/curation/keep.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {
namespace {

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

void check_taxonomy(const taxonomy::Taxonomy& tax, const TrackPatch& patch) {
  if (patch.genre_code && !patch.genre_code->empty()) {
    const auto found = tax.resolve(*patch.genre_code);
    if (!found) throw PatchError::unknown_genre(*patch.genre_code);
    if (found->genre->deprecated) throw PatchError::retired(*patch.genre_code, found->genre->replaced_by);
  }
  if (patch.energy) {
    const auto& levels = tax.energies();
    // Level 0 ("unrated") is listed too, but it is no level to pick: a patch cannot clear the energy.
    const bool known = *patch.energy != 0 && std::any_of(levels.begin(), levels.end(), [&](const taxonomy::Energy& e) {
      return e.level == *patch.energy;
    });
    if (!known)
      throw PatchError::unknown_energy(*patch.energy);
  }
  if (patch.rating && (*patch.rating < 0 || *patch.rating > 5)) throw PatchError::rating();
}

// The new label list of each track (joined), in the order of the tracks; empty when the patch
// leaves labels alone.
std::vector<std::string> new_labels(const taxonomy::Taxonomy& tax, const std::vector<db::Track>& tracks,
                                    const TrackPatch& patch) {
  std::vector<std::string> out;
  if (!patch.labels && !patch.add_labels && !patch.remove_labels) return out;
  std::vector<std::string> add = patch.labels.value_or(std::vector<std::string>{});
  if (patch.add_labels) add.insert(add.end(), patch.add_labels->begin(), patch.add_labels->end());
  const std::vector<std::string> remove = patch.remove_labels.value_or(std::vector<std::string>{});
  out.reserve(tracks.size());
  for (const auto& t : tracks) {
    const std::vector<std::string> base = patch.labels ? std::vector<std::string>{} : t.labels;
    try {
      out.push_back(join(tax.change_labels(base, add, remove)));
    } catch (const taxonomy::TaxonomyError& e) {
      throw PatchError::labels(e.what());
    }
  }
  return out;
}

// The edit of one track's row, run inside the caller's transaction: one statement a row, every
// field of the patch at once, `UPDATE OR FAIL ... revision = revision + 1 WHERE id = ?1 AND (a field
// differs)`. A statement that grows the revision itself leaves the revision trigger nothing to
// write, and a one-row UPDATE OR FAIL needs no statement journal (which SQLite keeps for every
// statement on a table with a trigger, in a temporary file once it outgrows 64 KiB); any failure
// throws, and the transaction is undone whole. A row that holds every value the patch sets already
// is left alone.
constexpr std::string_view k_set_labels = "UPDATE OR FAIL tracks SET labels = ?2, revision = revision + 1 WHERE id = ?1";

std::string patch_sql(const TrackPatch& patch, bool labels) {
  std::string sql = "UPDATE OR FAIL tracks SET revision = revision + 1";
  std::vector<std::string> differs;
  int n = 1;
  // A field's assignment and the condition under which it changes the row, with its parameter as {0}.
  const auto field = [&](std::string_view set, std::string_view changes) {
    ++n;
    sql += fmt::format(fmt::runtime(set), n);
    differs.push_back(fmt::format(fmt::runtime(changes), n));
  };
  if (labels) field(", labels = ?{0}", "labels IS NOT ?{0}");
  if (patch.genre_code) field(", genre_code = ?{0}, foreign_tag = NULL", "genre_code IS NOT ?{0} OR foreign_tag IS NOT NULL");
  if (patch.energy) {
    field(", energy = ?{0}, to_confirm = CASE WHEN role = 'library' THEN 0 ELSE to_confirm END",
          "energy IS NOT ?{0} OR (role = 'library' AND to_confirm != 0)");
  }
  if (patch.rating) field(", rating = ?{0}", "rating IS NOT ?{0}");
  if (patch.liked) field(", liked = ?{0}", "liked IS NOT ?{0}");
  return fmt::format("{} WHERE id = ?1 AND ({})", sql, fmt::join(differs, " OR "));
}

// Whether each track's row changed.
std::vector<bool> write_patch(db::Connection& conn, const std::vector<db::Track>& tracks,
                              const std::vector<std::string>& labels, const TrackPatch& patch) {
  std::vector<bool> changed(tracks.size(), false);
  if (labels.empty() && !patch.genre_code && !patch.energy && !patch.rating && !patch.liked) return changed;
  const std::string sql = patch_sql(patch, !labels.empty());
  std::optional<std::string> code;
  if (patch.genre_code && !patch.genre_code->empty()) code = *patch.genre_code;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    auto st = conn.prepare(sql);
    int n = 1;
    st.bind(n, tracks[i].id);
    if (!labels.empty()) st.bind(++n, labels[i]);
    if (patch.genre_code) st.bind(++n, code);
    if (patch.energy) st.bind(++n, *patch.energy);
    if (patch.rating) st.bind(++n, *patch.rating);
    if (patch.liked) st.bind(++n, *patch.liked);
    changed[i] = st.run() > 0;
  }
  return changed;
}

std::vector<std::string> ids_of(db::Statement& st) {
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.row().get<std::string>(0));
  return out;
}

}  // namespace

PatchError PatchError::unknown_genre(std::string code) {
  return {Kind::UnknownGenre, fmt::format("no genre with code {}", code)};
}
PatchError PatchError::retired(std::string code, std::optional<std::string> replaced) {
  return {Kind::Retired,
          fmt::format("{} is retired from Halvex{}", code, replaced ? fmt::format(": use {}", *replaced) : "")};
}
PatchError PatchError::unknown_energy(std::int32_t level) {
  return {Kind::UnknownEnergy, fmt::format("no energy level {}", level)};
}
PatchError PatchError::rating() { return {Kind::Rating, "rating must be 0 to 5"}; }
PatchError PatchError::labels(std::string message) { return {Kind::Labels, message}; }
PatchError PatchError::not_found() { return {Kind::NotFound, "track not found"}; }
PatchError PatchError::db(const std::exception& e) { return {Kind::Db, e.what()}; }

std::vector<db::Track> PatchResult::changed_tracks() const {
  std::vector<db::Track> out;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (changed[i]) out.push_back(tracks[i]);
  }
  return out;
}

PatchResult patch_tracks(db::Connection& conn, const taxonomy::Taxonomy& tax, const std::vector<std::string>& ids,
                         const TrackPatch& patch) {
  check_taxonomy(tax, patch);
  if (ids.empty()) return {};
  try {
    // The labels are read and written in one transaction: an edit of the same tracks committed in
    // between would otherwise be lost.
    return conn.transaction([&] {
      const std::vector<db::Track> tracks = get_tracks(conn, ids);
      if (tracks.size() < ids.size()) throw PatchError::not_found();
      auto changed = write_patch(conn, tracks, new_labels(tax, tracks, patch), patch);
      return PatchResult{get_tracks(conn, ids), std::move(changed)};
    });
  } catch (const db::DbError& e) {
    throw PatchError::db(e);
  }
}

std::vector<std::string> rename_label(db::Connection& conn, std::string_view old_tag,
                                      const std::optional<std::string>& new_tag) {
  return conn.transaction([&] {
    struct Row {
      std::string id, labels, role;
    };
    std::vector<Row> rows;
    {
      auto st = conn.prepare("SELECT id, labels, role FROM tracks WHERE instr(' ' || labels || ' ', ?1) > 0");
      st.bind(1, fmt::format(" {} ", old_tag));
      while (st.step()) {
        const auto r = st.row();
        rows.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2)});
      }
    }
    std::vector<std::string> library;
    for (const auto& row : rows) {
      std::vector<std::string> words;
      const auto keep = [&](std::string_view w) {
        if (std::find(words.begin(), words.end(), w) == words.end()) words.emplace_back(w);
      };
      for (const auto word : text::split_whitespace(row.labels)) {
        if (word != old_tag) {
          keep(word);
        } else if (new_tag) {
          keep(*new_tag);
        }
      }
      conn.prepare(k_set_labels).bind_all(row.id, join(words)).run();
      if (row.role == "library") library.push_back(row.id);
    }
    return library;
  });
}

std::vector<std::string> tracks_with_genre(db::Connection& conn, std::string_view code) {
  static const std::string sql = "SELECT id FROM tracks WHERE " + db::genre_match("?1");
  auto st = conn.prepare(sql);
  st.bind(1, code);
  return ids_of(st);
}

std::vector<std::string> tracks_with_label(db::Connection& conn, std::string_view tag) {
  auto st = conn.prepare("SELECT id FROM tracks WHERE role = 'library' AND instr(' ' || labels || ' ', ?1) > 0");
  st.bind(1, fmt::format(" {} ", tag));
  return ids_of(st);
}

}  // namespace morvel_core::curation
