// Recording a performed keep: the track row becomes a library row, and a transfers row names the
// request's undo token.

#include <algorithm>

#include <sqlite3.h>

#include "curation/file_steps.hpp"
#include "curation/held_names.hpp"
#include "morvel_core/curation/keep.hpp"
#include "morvel_core/db/track.hpp"
#include "morvel_core/curation/names.hpp"
#include "morvel_core/ids.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {
namespace {

// Every value is computed from the row as it stood: a genre picked in the Inbox wins over the
// file's Album tag, and picks made in the Inbox still wait for confirmation.
constexpr std::string_view update_sql = R"sql(
UPDATE tracks SET
  path = ?2,
  folder = ?3,
  role = 'library',
  batch = ?4,
  release_dir = NULL,
  rel_path = ?5,
  kept_at = ?6,
  source_path = ?7,
  state = CASE WHEN state = 'unreadable' THEN 'unreadable' ELSE 'ok' END,
  genre_code = COALESCE(genre_code, ?8),
  energy = CASE WHEN genre_code IS NOT NULL THEN energy ELSE COALESCE(?9, energy) END,
  original_album = CASE WHEN ?8 IS NOT NULL OR ?10 IS NOT NULL THEN NULL ELSE original_album END,
  foreign_tag = CASE WHEN genre_code IS NULL THEN ?10 ELSE NULL END,
  to_confirm = CASE WHEN genre_code IS NOT NULL OR energy != 0 THEN 1 ELSE 0 END,
  size = COALESCE(?11, size),
  mtime = COALESCE(?12, mtime),
  ctime = CASE WHEN ?11 IS NULL THEN ctime ELSE ?13 END,
  device = CASE WHEN ?11 IS NULL THEN device ELSE ?14 END,
  inode = CASE WHEN ?11 IS NULL THEN inode ELSE ?15 END
WHERE id = ?1)sql";

// A transfer noted before its file step becomes the record; one not noted is inserted.
constexpr std::string_view finish_noted_sql =
    "UPDATE transfers SET mode = ?4, status = 'done', created_dir = ?5, created_at = ?6, finished_at = ?6, error = NULL, "
    "kept_device = ?7, kept_inode = ?8 WHERE track_id = ?1 AND undo_token = ?2 AND to_path = ?3 AND status = 'started'";

constexpr std::string_view insert_transfer_sql =
    "INSERT INTO transfers (id, track_id, from_path, to_path, mode, status, undo_token, created_dir, created_at, "
    "finished_at, kept_device, kept_inode) VALUES (?1, ?2, ?3, ?4, ?5, 'done', ?6, ?7, ?8, ?8, ?9, ?10)";

// The track's labels with the implied ones added: known labels only, in the taxonomy's order.
std::string merged_labels(const taxonomy::Taxonomy& taxonomy, std::string_view current,
                          const std::vector<std::string>& implied) {
  const auto words = text::split_whitespace(current);
  std::string out;
  for (const auto& label : taxonomy.labels()) {
    const bool has = std::find(words.begin(), words.end(), label.tag) != words.end() ||
                     std::find(implied.begin(), implied.end(), label.tag) != implied.end();
    if (!has) continue;
    if (!out.empty()) out += ' ';
    out += label.tag;
  }
  return out;
}

}  // namespace

void apply_keep(db::Connection& conn, const config::Config& config, const taxonomy::Taxonomy& taxonomy,
                const PlannedKeep& plan, std::string_view batch, std::string_view undo_token,
                const std::optional<std::filesystem::path>& created_dir, std::int64_t now) {
  const auto to = text::path_text(plan.to);
  const auto& keep = config.keep_folder();
  // The row takes the stamp of the copy as it lies in the Library, not the Inbox file's.
  const auto copy = db::stamp_of(plan.to);
  conn.transaction([&] {
    // The plan found the name free; a row made since then of the file just put there gives way,
    // a track with anything of the user's never does.
    if (const auto holder = path_held_by(conn, to, plan.id)) {
      throw NameHeld("another track (" + *holder + ") holds " + to);
    }
    drop_bare_rows_at(conn, to, plan.id);

    std::optional<std::string> album;
    {
      auto st = conn.prepare("SELECT original_album FROM tracks WHERE id = ?1");
      st.bind(1, plan.id);
      if (!st.step()) throw db::DbError(SQLITE_NOTFOUND, "no track with id " + plan.id);
      album = st.row().get<std::optional<std::string>>(0);
    }
    const auto read = album ? taxonomy.read_album(*album) : taxonomy::AlbumRead::not_tag();
    using Kind = taxonomy::AlbumRead::Kind;
    const std::optional<std::string> code = read.kind == Kind::Known ? std::optional(read.code) : std::nullopt;
    // The optional is built in the call: a local std::optional<int> here gives GCC 12 at -O2 a false
    // maybe-uninitialized warning.
    const bool known = read.kind == Kind::Known;
    const std::int64_t energy_value = known ? read.energy : 0;
    const std::optional<std::string> foreign = read.kind == Kind::Foreign ? album : std::nullopt;

    auto update = conn.prepare(update_sql);
    update.bind_all(plan.id, to, keep.name, batch, rel_string(plan.to, keep.path), now, text::path_text(plan.from), code,
                    known ? std::optional<std::int64_t>(energy_value) : std::nullopt, foreign);
    if (copy) db::bind_stamp(update, 11, *copy);
    update.run();

    if (!read.labels.empty()) {
      std::string current;
      {
        auto st = conn.prepare("SELECT labels FROM tracks WHERE id = ?1");
        st.bind(1, plan.id);
        if (st.step()) current = st.row().get<std::string>(0);
      }
      conn.prepare("UPDATE tracks SET labels = ?2 WHERE id = ?1")
          .bind_all(plan.id, merged_labels(taxonomy, current, read.labels))
          .run();
    }

    const std::optional<std::string> created = created_dir ? std::optional(text::path_text(*created_dir)) : std::nullopt;
    const auto mode = config::to_string(config.inbox.transfer);
    // Which file the keep put there (its device and inode, from the copy's stamp), for an undo to
    // tell it from another one found at that path. Bound one by one: optionals built for them give
    // GCC 12 at -O2 a false maybe-uninitialized warning.
    const auto bind_kept = [&](db::Statement& st, int first) -> db::Statement& {
      if (copy) {
        st.bind(first, copy->device);
        st.bind(first + 1, copy->inode);
      } else {
        st.bind(first, nullptr);
        st.bind(first + 1, nullptr);
      }
      return st;
    };
    auto finish = conn.prepare(finish_noted_sql);
    finish.bind_all(plan.id, undo_token, to, mode, created, now);
    if (bind_kept(finish, 7).run() == 0) {
      auto insert = conn.prepare(insert_transfer_sql);
      insert.bind_all(ids::new_id(), plan.id, text::path_text(plan.from), to, mode, undo_token, created, now);
      bind_kept(insert, 9).run();
    }
  });
}

}  // namespace morvel_core::curation
