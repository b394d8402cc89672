// Owed tag writes, running retag jobs and pending delete requests, as database rows.

#include "morvel_core/curation/owed.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "curation/owed_rows.hpp"
#include "morvel_core/log.hpp"

namespace morvel_core::curation {

namespace {

using nlohmann::json;

constexpr std::string_view k_component = "morvel_core::curation";

// The database's clock, in Unix seconds.
constexpr std::string_view k_now = "CAST(strftime('%s', 'now') AS INTEGER)";

// Bytes that are not valid UTF-8 are replaced when dumping; with the library's default handler,
// one such byte in a label or path would throw and the row could not be stored.
std::string json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Turns the JSON library's exceptions into UnreadableRow with the column's name in front, so
// callers can record which column broke when they set a row aside.
json parsed(std::string_view column, std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    // Only a parse_error carries a byte position; for other JSON exceptions the cast gives null
    // and the shorter message is used.
    const auto* parse = dynamic_cast<const json::parse_error*>(&e);
    throw UnreadableRow(parse != nullptr ? fmt::format("{}: not JSON (cut or broken at byte {})", column, parse->byte)
                                         : fmt::format("{}: not JSON", column));
  }
}

}  // namespace

namespace detail {

// The strict reading: a single entry that is not a text rejects the whole list, so a row is never
// accepted with some of its labels silently missing.
std::vector<std::string> labels_of(std::string_view text) {
  const auto j = parsed("drop_labels", text);
  if (!j.is_array()) throw UnreadableRow("drop_labels: not a JSON list");
  std::vector<std::string> out;
  for (const auto& v : j) {
    if (!v.is_string()) throw UnreadableRow("drop_labels: an entry is not a text");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The lenient reading, for saving what a damaged row still holds. A well-formed list comes back as
// labels_of gives it; otherwise the text is scanned for quoted strings, and text without any gives
// an empty list.
std::vector<std::string> readable_labels(std::string_view text) {
  try {
    return labels_of(text);
  } catch (const UnreadableRow&) {
  }
  // A cut or broken list: every whole text in it, up to the first that isn't one.
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = text.find('"', at)) != std::string_view::npos) {
    // Looks for the closing quote, stepping over a backslash together with the character after it,
    // so an escaped quote does not end the text. From ["a\"b","c this gives a"b, then stops at c,
    // whose closing quote is missing.
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    // A backslash as the last character makes the step of two pass the end, hence >= and not ==.
    if (end >= text.size()) break;
    try {
      // The slice keeps both quotes, so it is a JSON document of its own and the library decodes
      // its escapes.
      const auto one = json::parse(text.substr(at, end - at + 1));
      if (one.is_string()) out.push_back(one.get<std::string>());
    } catch (const json::exception&) {
      break;
    }
    at = end + 1;
  }
  return out;
}

// Reads the [id, path] pairs that end_disposal writes; the library stores a std::pair as a
// two-element array.
std::vector<std::pair<std::string, std::string>> tracks_of(std::string_view text) {
  const auto j = parsed("tracks", text);
  if (!j.is_array()) throw UnreadableRow("tracks: not a JSON list");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : j) {
    if (!t.is_array() || t.size() != 2 || !t[0].is_string() || !t[1].is_string()) {
      throw UnreadableRow("tracks: an entry is not an [id, path] pair of texts");
    }
    out.emplace_back(t[0].get<std::string>(), t[1].get<std::string>());
  }
  return out;
}

// Both counts must be present as whole numbers from 0 to 4294967295: 4294967296, -1 and 1.0 each
// make the row unreadable.
std::pair<std::uint32_t, std::uint32_t> job_counts_of(std::string_view text) {
  const auto j = parsed("detail_json", text);
  if (!j.is_object()) throw UnreadableRow("detail_json: not a JSON object");
  const auto count = [&](const char* name) {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      throw UnreadableRow(fmt::format("detail_json: `{}` is not a count", name));
    }
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  };
  return {count("total"), count("failed")};
}

// `first` is the index of the first owed column; callers here select rowid ahead of them and pass
// 1. The offsets depend on the order of detail::owed_columns, with the stamp filling first + 6 to
// first + 10, so a column added or moved there must be matched here.
OwedTagWrite owed_of(const db::Row& r, int first) {
  return {r.get<std::string>(first), r.get<std::int64_t>(first + 1), r.get<std::int64_t>(first + 2),
          r.get<std::optional<std::string>>(first + 3), r.get<std::optional<std::string>>(first + 4),
          labels_of(r.get<std::string_view>(first + 5)),
          // Rows owed before stamps were recorded have none: the write then compares with the track's row.
          db::stamp_from(r, first + 6), r.get<std::optional<std::string>>(first + 11),
          r.get<std::optional<std::int64_t>>(first + 12), r.get<std::optional<std::int64_t>>(first + 13)};
}

}  // namespace detail

// Keeps one row per track. Asking again raises its version and keeps the earlier due time: a row
// at version 3 due at 100, asked again for 160, becomes version 4, still due at 100.
void owe_tag_writes(db::Connection& conn, const std::vector<std::string>& ids, const TagWriteCause& cause) {
  // A new request never loses a keep, a job or a label to drop. It takes the file as the database
  // knows it now (its stamp and the tags the write owns): what the user saw when asking.
  auto st = conn.prepare(
      "INSERT INTO owed_tag_writes (track_id, version, due_at, undo_token, job_id, drop_labels, size, mtime, ctime, "
      "device, inode, file_tags, asked_at, duration_ms) "
      "VALUES (?1, 1, ?2, ?3, ?4, ?5, (SELECT size FROM tracks WHERE id = ?1), (SELECT mtime FROM tracks WHERE id = ?1), "
      "(SELECT ctime FROM tracks WHERE id = ?1), (SELECT device FROM tracks WHERE id = ?1), "
      "(SELECT inode FROM tracks WHERE id = ?1), "
      "(SELECT file_tags FROM tracks WHERE id = ?1), " + std::string(k_now) + ", (SELECT duration_ms FROM tracks WHERE id = ?1)) "
      "ON CONFLICT (track_id) DO UPDATE SET "
      "version = version + 1, due_at = min(due_at, excluded.due_at), "
      "undo_token = COALESCE(excluded.undo_token, undo_token), job_id = COALESCE(excluded.job_id, job_id), "
      "drop_labels = excluded.drop_labels, size = excluded.size, mtime = excluded.mtime, ctime = excluded.ctime, "
      "device = excluded.device, inode = excluded.inode, "
      "file_tags = excluded.file_tags, asked_at = excluded.asked_at, duration_ms = excluded.duration_ms");
  for (const auto& id : ids) {
    // A fresh copy for each track, so labels merged from one track's earlier request do not reach
    // the next track.
    auto drops = cause.drop_labels;
    // The earlier request, merged; one that can't be read is set aside and owed again first.
    const auto earlier = owed_tag_write(conn, id);
    // The upsert replaces drop_labels outright, so the union has to be made here. With a cause of
    // A and an earlier row of A and B, the row ends with A and B.
    if (earlier) {
      for (const auto& label : earlier->drop_labels) {
        if (std::find(drops.begin(), drops.end(), label) == drops.end()) drops.push_back(label);
      }
    }
    st.reset();
    st.bind_all(id, cause.due_at, cause.undo_token, cause.job_id, json_text(drops));
    st.run();
  }
}

// Empty when the track owes nothing, or when its row can't be read and could not be owed again.
// Reading can therefore change the database: an unreadable row is set aside and its replacement
// returned.
std::optional<OwedTagWrite> owed_tag_write(db::Connection& conn, std::string_view id) {
  auto st = conn.prepare(fmt::format("SELECT rowid, {} FROM owed_tag_writes WHERE track_id = ?1", detail::owed_columns));
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  std::int64_t rowid = 0;
  std::string problem;
  try {
    // Read ahead of the other columns, so that the catch path knows which row to set aside when
    // one of them fails.
    rowid = st.row().get<std::int64_t>(0);
    return detail::owed_of(st.row(), 1);
  } catch (const std::exception& e) {  // UnreadableRow, or db::DbError for a column's type
    problem = e.what();
  }
  st.reset();
  log::warn(k_component, "set aside an owed row that can't be read",
            {{"table", "owed_tag_writes"}, {"key", id}, {"problem", problem}});
  // Setting aside and reading the replacement form one transaction. set_aside_tag_write opens its
  // own inside it, so this relies on transactions that nest.
  return conn.transaction([&]() -> std::optional<OwedTagWrite> {
    if (!set_aside_tag_write(conn, rowid, problem)) return std::nullopt;
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return detail::owed_of(st.row(), 1);
  });
}

// Returns the track's id only when a new row was inserted. That row drops the labels still
// readable in the damaged row together with those of all other owed rows, without duplicates.
std::optional<std::string> set_aside_tag_write(db::Connection& conn, std::int64_t rowid, std::string_view problem) {
  return conn.transaction([&]() -> std::optional<std::string> {
    // The casts let the id and labels be read whatever type was stored. A job id counts only when
    // it really is text; otherwise the new row belongs to no job.
    auto damaged = conn.prepare(
        "SELECT CAST(track_id AS TEXT), CAST(drop_labels AS TEXT), CASE WHEN typeof(job_id) = 'text' THEN job_id END "
        "FROM owed_tag_writes WHERE rowid = ?1");
    damaged.bind(1, rowid);
    if (!damaged.step()) return std::nullopt;
    const auto id = damaged.row().get<std::optional<std::string>>(0);
    std::vector<std::string> drops = detail::readable_labels(damaged.row().get<std::optional<std::string>>(1).value_or(""));
    const auto job = damaged.row().get<std::optional<std::string>>(2);
    damaged.reset();
    auto others = conn.prepare("SELECT CAST(drop_labels AS TEXT) FROM owed_tag_writes WHERE rowid != ?1");
    others.bind(1, rowid);
    while (others.step()) {
      for (auto& label : detail::readable_labels(others.row().get<std::optional<std::string>>(0).value_or(""))) {
        if (std::find(drops.begin(), drops.end(), label) == drops.end()) drops.push_back(std::move(label));
      }
    }
    others.reset();
    // Has to come before the insert: while a row for this track stands, ON CONFLICT DO NOTHING
    // would add nothing.
    set_aside_row(conn, "owed_tag_writes", rowid, problem);
    if (!id) return std::nullopt;
    // Due at once and stamped from the track's present row. No undo token is carried over, so the
    // new write no longer counts as part of a keep.
    const auto owed_again =
        conn.prepare("INSERT INTO owed_tag_writes (track_id, version, due_at, job_id, drop_labels, size, mtime, "
                     "ctime, device, inode, file_tags, asked_at, duration_ms) "
                     "SELECT id, 1, " + std::string(k_now) + ", ?2, ?3, size, mtime, ctime, device, inode, file_tags, " +
                     std::string(k_now) +
                     ", duration_ms"
                     " FROM tracks WHERE id = ?1 AND role = 'library' ON CONFLICT (track_id) DO NOTHING")
            .bind_all(*id, job, json_text(drops))
            .run();
    // Nothing inserted means that the track is gone or not in the library, or that another row
    // already owes its write.
    if (owed_again == 0) return std::nullopt;
    return id;
  });
}

std::vector<std::string> owed_keep_tags(db::Connection& conn, std::string_view undo_token) {
  auto st = conn.prepare("SELECT track_id FROM owed_tag_writes WHERE undo_token = ?1 ORDER BY rowid");
  st.bind(1, undo_token);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.row().get<std::string>(0));
  return out;
}

// Deletes only the version the caller names. If a new request raised the row from 3 to 4
// meanwhile, clearing 3 matches nothing and the newer request stays owed.
void clear_owed_tag_write(db::Connection& conn, std::string_view id, std::int64_t version) {
  conn.prepare("DELETE FROM owed_tag_writes WHERE track_id = ?1 AND version = ?2").bind_all(id, version).run();
}

// Unlike clear_owed_tag_write, this ignores the version, so newer requests go too.
void drop_owed_tag_writes(db::Connection& conn, std::string_view id) {
  conn.prepare("DELETE FROM owed_tag_writes WHERE track_id = ?1").bind(1, id).run();
}

// detail_json needs exactly these key names: job_counts_of rejects a row that lacks either.
void note_job_started(db::Connection& conn, const RunningJob& job, std::int64_t now) {
  conn.prepare(
          "INSERT INTO jobs (id, kind, status, detail_json, created_at) VALUES (?1, ?2, 'running', ?3, ?4)")
      .bind_all(job.id, job.kind, json_text(json{{"total", job.total}, {"failed", job.failed}}), now)
      .run();
}

// Counts inside SQL, so no separate read can go stale. A missing count starts from 0 and becomes
// 1.
void note_job_failure(db::Connection& conn, std::string_view id) {
  conn.prepare(
          "UPDATE jobs SET detail_json = json_set(detail_json, '$.failed', "
          "COALESCE(json_extract(detail_json, '$.failed'), 0) + 1) WHERE id = ?1")
      .bind(1, id)
      .run();
}

// plan_owed_work reports finished jobs only for the statuses 'done' and 'failed'; one finished
// under another name would not be listed.
void note_job_finished(db::Connection& conn, std::string_view id, std::string_view status, std::int64_t now) {
  conn.prepare("UPDATE jobs SET status = ?2, progress = 1, finished_at = ?3 WHERE id = ?1")
      .bind_all(id, status, now)
      .run();
}

std::uint32_t owed_by_job(db::Connection& conn, std::string_view id) {
  auto st = conn.prepare("SELECT count(*) FROM owed_tag_writes WHERE job_id = ?1");
  st.bind(1, id);
  return st.step() ? static_cast<std::uint32_t>(st.row().get<std::int64_t>(0)) : 0;
}

// False when no request has this token. The mark decides what plan_owed_work does with a request
// it finds: 'disposing' is carried on, while 'waiting' is put back.
bool begin_disposal(db::Connection& conn, std::string_view undo_token) {
  return conn.prepare("UPDATE pending_deletes SET status = 'disposing' WHERE undo_token = ?1").bind(1, undo_token).run() >
         0;
}

// With nothing put back the request is simply deleted. Otherwise its row stays, holding only the
// returned tracks, so that put_back_count can answer for the token.
void end_disposal(db::Connection& conn, std::string_view undo_token,
                  const std::vector<std::pair<std::string, std::string>>& put_back) {
  if (put_back.empty()) {
    conn.prepare("DELETE FROM pending_deletes WHERE undo_token = ?1").bind(1, undo_token).run();
    return;
  }
  // Here due_at becomes the time of the put-back; plan_owed_work measures the row's age from it
  // when pruning.
  conn.prepare("UPDATE pending_deletes SET status = 'put_back', due_at = unixepoch(), tracks = ?2 WHERE undo_token = ?1")
      .bind_all(undo_token, json_text(json(put_back)))
      .run();
}

// Empty when the token has no put-back row or its list can't be read; a readable empty list gives
// 0 instead.
std::optional<std::int64_t> put_back_count(db::Connection& conn, std::string_view undo_token) {
  return conn.transaction([&]() -> std::optional<std::int64_t> {
    auto st = conn.prepare("SELECT rowid, tracks FROM pending_deletes WHERE undo_token = ?1 AND status = 'put_back'");
    st.bind(1, undo_token);
    if (!st.step()) return std::nullopt;
    const auto rowid = st.row().get<std::int64_t>(0);
    std::optional<std::int64_t> count;
    std::string problem;
    try {
      count = static_cast<std::int64_t>(detail::tracks_of(st.row().get<std::string_view>(1)).size());
    } catch (const std::exception& e) {
      problem = e.what();
    }
    // Ends the read before the row under it is set aside.
    st.reset();
    if (!count) {
      log::warn(k_component, "set aside an owed row that can't be read",
                {{"table", "pending_deletes"}, {"key", undo_token}, {"problem", problem}});
      set_aside_row(conn, "pending_deletes", rowid, problem);
      return std::nullopt;
    }
    return count;
  });
}

}  // namespace morvel_core::curation
