// Owed tag writes, running retag jobs and pending delete requests, as database rows.

#include "morvel_core/curation/owed.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace morvel_core::curation {

namespace {

using nlohmann::json;

std::string json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::vector<std::string> string_list(const std::string& text) {
  std::vector<std::string> out;
  const auto j = json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

constexpr std::string_view owed_columns = "track_id, version, due_at, undo_token, job_id, drop_labels, size, mtime";

OwedTagWrite owed_of(const db::Row& r) {
  OwedTagWrite w;
  w.track_id = r.get<std::string>(0);
  w.version = r.get<std::int64_t>(1);
  w.due_at = r.get<std::int64_t>(2);
  w.undo_token = r.get<std::optional<std::string>>(3);
  w.job_id = r.get<std::optional<std::string>>(4);
  w.drop_labels = string_list(r.get<std::string>(5));
  const auto size = r.get<std::optional<std::int64_t>>(6);
  const auto mtime = r.get<std::optional<std::int64_t>>(7);
  if (size && mtime) w.seen = TagStamp{*size, *mtime};
  return w;
}

config::DeleteMode mode_of(std::string_view text) {
  if (text == "trash") return config::DeleteMode::trash;
  if (text == "permanent") return config::DeleteMode::permanent;
  return config::DeleteMode::folder;
}

}  // namespace

void owe_tag_writes(db::Connection& conn, const std::vector<std::string>& ids, const TagWriteCause& cause) {
  // A new request never loses a keep, a job or a label to drop. It takes the file as the database
  // knows it now (its size and mtime): what the user saw when asking.
  auto owed = conn.prepare("SELECT drop_labels FROM owed_tag_writes WHERE track_id = ?1");
  auto st = conn.prepare(
      "INSERT INTO owed_tag_writes (track_id, version, due_at, undo_token, job_id, drop_labels, size, mtime) "
      "VALUES (?1, 1, ?2, ?3, ?4, ?5, (SELECT size FROM tracks WHERE id = ?1), (SELECT mtime FROM tracks WHERE id = ?1)) "
      "ON CONFLICT (track_id) DO UPDATE SET "
      "version = version + 1, due_at = min(due_at, excluded.due_at), "
      "undo_token = COALESCE(excluded.undo_token, undo_token), job_id = COALESCE(excluded.job_id, job_id), "
      "drop_labels = excluded.drop_labels, size = excluded.size, mtime = excluded.mtime");
  for (const auto& id : ids) {
    auto drops = cause.drop_labels;
    owed.reset();
    owed.bind(1, id);
    if (owed.step()) {
      for (auto& label : string_list(owed.row().get<std::string>(0))) {
        if (std::find(drops.begin(), drops.end(), label) == drops.end()) drops.push_back(std::move(label));
      }
    }
    owed.reset();
    st.reset();
    st.bind_all(id, cause.due_at, cause.undo_token, cause.job_id, json_text(drops));
    st.run();
  }
}

std::optional<OwedTagWrite> owed_tag_write(db::Connection& conn, std::string_view id) {
  auto st = conn.prepare(std::string("SELECT ") + std::string(owed_columns) + " FROM owed_tag_writes WHERE track_id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return owed_of(st.row());
}

std::vector<OwedTagWrite> all_owed_tag_writes(db::Connection& conn) {
  auto st = conn.prepare(std::string("SELECT ") + std::string(owed_columns) + " FROM owed_tag_writes ORDER BY rowid");
  std::vector<OwedTagWrite> out;
  while (st.step()) out.push_back(owed_of(st.row()));
  return out;
}

std::vector<std::string> owed_keep_tags(db::Connection& conn, std::string_view undo_token) {
  auto st = conn.prepare("SELECT track_id FROM owed_tag_writes WHERE undo_token = ?1 ORDER BY rowid");
  st.bind(1, undo_token);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.row().get<std::string>(0));
  return out;
}

void clear_owed_tag_write(db::Connection& conn, std::string_view id, std::int64_t version) {
  conn.prepare("DELETE FROM owed_tag_writes WHERE track_id = ?1 AND version = ?2").bind_all(id, version).run();
}

void drop_owed_tag_writes(db::Connection& conn, std::string_view id) {
  conn.prepare("DELETE FROM owed_tag_writes WHERE track_id = ?1").bind(1, id).run();
}

void note_job_started(db::Connection& conn, const RunningJob& job, std::int64_t now) {
  conn.prepare(
          "INSERT INTO jobs (id, kind, status, detail_json, created_at) VALUES (?1, ?2, 'running', ?3, ?4)")
      .bind_all(job.id, job.kind, json_text(json{{"total", job.total}, {"failed", job.failed}}), now)
      .run();
}

void note_job_failure(db::Connection& conn, std::string_view id) {
  conn.prepare(
          "UPDATE jobs SET detail_json = json_set(detail_json, '$.failed', "
          "COALESCE(json_extract(detail_json, '$.failed'), 0) + 1) WHERE id = ?1")
      .bind(1, id)
      .run();
}

void note_job_finished(db::Connection& conn, std::string_view id, std::string_view status, std::int64_t now) {
  conn.prepare("UPDATE jobs SET status = ?2, progress = 1, finished_at = ?3 WHERE id = ?1")
      .bind_all(id, status, now)
      .run();
}

std::vector<RunningJob> running_jobs(db::Connection& conn) {
  auto st = conn.prepare(
      "SELECT id, kind, COALESCE(json_extract(detail_json, '$.total'), 0), "
      "COALESCE(json_extract(detail_json, '$.failed'), 0) FROM jobs WHERE status = 'running' ORDER BY created_at");
  std::vector<RunningJob> out;
  while (st.step()) {
    const auto& r = st.row();
    out.push_back({r.get<std::string>(0), r.get<std::string>(1), static_cast<std::uint32_t>(r.get<std::int64_t>(2)),
                   static_cast<std::uint32_t>(r.get<std::int64_t>(3))});
  }
  return out;
}

std::uint32_t owed_by_job(db::Connection& conn, std::string_view id) {
  auto st = conn.prepare("SELECT count(*) FROM owed_tag_writes WHERE job_id = ?1");
  st.bind(1, id);
  return st.step() ? static_cast<std::uint32_t>(st.row().get<std::int64_t>(0)) : 0;
}

bool begin_disposal(db::Connection& conn, std::string_view undo_token) {
  return conn.prepare("UPDATE pending_deletes SET status = 'disposing' WHERE undo_token = ?1").bind(1, undo_token).run() >
         0;
}

void end_disposal(db::Connection& conn, std::string_view undo_token) {
  conn.prepare("DELETE FROM pending_deletes WHERE undo_token = ?1").bind(1, undo_token).run();
}

RecoveredDeletes recover_pending_deletes(db::Connection& conn) {
  RecoveredDeletes out;
  conn.transaction([&] {
    conn.exec("DELETE FROM pending_deletes WHERE status = 'put_back'");
    conn.exec("UPDATE pending_deletes SET status = 'put_back' WHERE status = 'waiting'");
    // Tracks of the disposals to finish stay pending; every other pending track goes back.
    out.put_back = conn.prepare(
                           "UPDATE tracks SET state = 'ok' WHERE state = 'pending_delete' AND id NOT IN "
                           "(SELECT json_extract(j.value, '$[0]') FROM pending_deletes d, json_each(d.tracks) j "
                           "WHERE d.status = 'disposing')")
                       .run();
    auto st = conn.prepare(
        "SELECT undo_token, due_at, mode, folder, move_folder, move_key, move_path, tracks FROM pending_deletes "
        "WHERE status = 'disposing' ORDER BY created_at");
    while (st.step()) {
      const auto& r = st.row();
      DeleteRequest d;
      d.undo_token = r.get<std::string>(0);
      d.due_at = r.get<std::int64_t>(1);
      d.mode = mode_of(r.get<std::string>(2));
      d.folder = r.get<std::optional<std::string>>(3);
      if (auto folder = r.get<std::optional<std::string>>(4)) {
        d.move = DeleteRequest::Move{std::move(*folder), r.get<std::string>(5), r.get<std::string>(6)};
      }
      const auto tracks = json::parse(r.get<std::string>(7), nullptr, false);
      if (tracks.is_array()) {
        for (const auto& t : tracks) {
          if (t.is_array() && t.size() == 2 && t[0].is_string() && t[1].is_string()) {
            d.tracks.emplace_back(t[0].get<std::string>(), t[1].get<std::string>());
          }
        }
      }
      out.to_finish.push_back(std::move(d));
    }
  });
  return out;
}

std::optional<std::int64_t> take_put_back(db::Connection& conn, std::string_view undo_token) {
  return conn.transaction([&]() -> std::optional<std::int64_t> {
    auto st = conn.prepare(
        "DELETE FROM pending_deletes WHERE undo_token = ?1 AND status = 'put_back' RETURNING json_array_length(tracks)");
    st.bind(1, undo_token);
    if (!st.step()) return std::nullopt;
    return st.row().get<std::int64_t>(0);
  });
}

}  // namespace morvel_core::curation
