#include "morvel_core/curation/owed_plan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "curation/owed_rows.hpp"

namespace morvel_core::curation {

namespace {

struct Unreadable {
  std::int64_t rowid = 0;
  SetAside row;
};

// Reads the rows of `st` (rowid first, the key second) one by one with `read`; a row it can't read
// (a column of another type, a JSON text of another shape) is noted, not read further.
template <typename Read>
void read_each(db::Statement& st, std::string_view table, std::vector<Unreadable>& unreadable, Read read) {
  while (st.step()) {
    const auto row = st.row();
    try {
      read(row);
    } catch (const std::exception& e) {  // UnreadableRow, or db::DbError for a column's type
      const auto rowid = row.get<std::int64_t>(0);
      std::string key;
      try {
        key = row.get<std::string>(1);
      } catch (const std::exception&) {
        key = fmt::format("rowid {}", rowid);
      }
      unreadable.push_back({rowid, {std::string(table), std::move(key), e.what()}});
    }
  }
}

config::DeleteMode mode_of(std::string_view text) {
  for (const auto mode : {config::DeleteMode::folder, config::DeleteMode::trash, config::DeleteMode::permanent}) {
    if (config::to_string(mode) == text) return mode;
  }
  throw UnreadableRow(fmt::format("mode: \"{}\" is no delete mode", text));
}

std::vector<DeleteRequest> read_pending_deletes(db::Connection& conn, std::vector<Unreadable>& unreadable) {
  std::vector<DeleteRequest> disposing;
  auto st = conn.prepare(
      "SELECT rowid, undo_token, status, due_at, mode, folder, move_folder, move_key, move_path, tracks "
      "FROM pending_deletes WHERE status IS NOT 'put_back' ORDER BY created_at, rowid");
  read_each(st, "pending_deletes", unreadable, [&](const db::Row& r) {
    DeleteRequest d;
    d.undo_token = r.get<std::string>(1);
    const auto status = r.get<std::string>(2);
    if (status != "waiting" && status != "disposing") {
      throw UnreadableRow(fmt::format("status: \"{}\" is neither waiting nor disposing", status));
    }
    d.due_at = r.get<std::int64_t>(3);
    d.mode = mode_of(r.get<std::string_view>(4));
    d.folder = r.get<std::optional<std::string>>(5);
    if (auto folder = r.get<std::optional<std::string>>(6)) {
      d.move = DeleteRequest::Move{std::move(*folder), r.get<std::string>(7), r.get<std::string>(8)};
    }
    d.tracks = detail::tracks_of(r.get<std::string_view>(9));
    if (status == "disposing") disposing.push_back(std::move(d));
  });
  return disposing;
}

// The running jobs, and those that finished since `since`.
void read_jobs(db::Connection& conn, std::int64_t since, OwedPlan& plan, std::vector<Unreadable>& unreadable) {
  auto st = conn.prepare(
      "SELECT rowid, id, kind, status, detail_json, finished_at FROM jobs "
      "WHERE status = 'running' OR (status IN ('done', 'failed') AND finished_at >= ?1) ORDER BY created_at, rowid");
  st.bind(1, since);
  read_each(st, "jobs", unreadable, [&](const db::Row& r) {
    RunningJob job{r.get<std::string>(1), r.get<std::string>(2), 0, 0};
    const auto status = r.get<std::string>(3);
    const auto detail = r.get<std::optional<std::string_view>>(4);
    if (!detail) throw UnreadableRow("detail_json: missing");
    std::tie(job.total, job.failed) = detail::job_counts_of(*detail);
    if (status == "running") {
      plan.jobs.push_back({std::move(job), {}});
    } else {
      plan.finished_jobs.push_back({std::move(job), r.get<std::int64_t>(5)});
    }
  });
}

std::vector<OwedTagWrite> read_tag_writes(db::Connection& conn, std::vector<Unreadable>& unreadable) {
  std::vector<OwedTagWrite> out;
  auto st = conn.prepare(fmt::format("SELECT rowid, {} FROM owed_tag_writes ORDER BY rowid", detail::owed_columns));
  read_each(st, "owed_tag_writes", unreadable, [&](const db::Row& r) { out.push_back(detail::owed_of(r, 1)); });
  return out;
}

void set_aside_all(db::Connection& conn, std::vector<Unreadable>& unreadable, OwedPlan& plan) {
  for (auto& u : unreadable) {
    set_aside_row(conn, u.row.source, u.rowid, u.row.problem);
    plan.set_aside.push_back(std::move(u.row));
  }
  unreadable.clear();
}

std::string disposing_ids(const std::vector<DeleteRequest>& requests) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& r : requests) {
    for (const auto& t : r.tracks) ids.push_back(t.first);
  }
  return ids.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

OwedPlan plan_owed_work(db::Connection& conn, const OwedClock& clock) {
  OwedPlan plan;
  conn.transaction([&] {
    std::vector<Unreadable> unreadable;
    // A put-back request tells its token so for as long as a finished job answers; it is put back
    // as of its due_at.
    conn.prepare("DELETE FROM pending_deletes WHERE status = 'put_back' AND due_at < ?1")
        .bind(1, clock.now - clock.jobs_kept)
        .run();
    plan.disposals = read_pending_deletes(conn, unreadable);
    set_aside_all(conn, unreadable, plan);
    conn.prepare("UPDATE pending_deletes SET status = 'put_back', due_at = ?1 WHERE status = 'waiting'")
        .bind(1, clock.now)
        .run();
    // Tracks of the disposals to finish stay pending; every other pending track goes back.
    plan.put_back = conn.prepare(
                            "UPDATE tracks SET state = 'ok' WHERE state = 'pending_delete' AND "
                            "id NOT IN (SELECT value FROM json_each(?1))")
                        .bind(1, disposing_ids(plan.disposals))
                        .run();

    read_jobs(conn, clock.now - clock.jobs_kept, plan, unreadable);
    set_aside_all(conn, unreadable, plan);
    auto owed = read_tag_writes(conn, unreadable);
    // A tag write that can't be read is owed again from its track's row.
    for (auto& u : unreadable) {
      if (const auto id = set_aside_tag_write(conn, u.rowid, u.row.problem)) {
        if (auto again = owed_tag_write(conn, *id)) owed.push_back(std::move(*again));
      }
      plan.set_aside.push_back(std::move(u.row));
    }
    unreadable.clear();
    // Writes cut off by a stop have no outcome: each is closed now as cut off (the track's owed
    // write, if any, goes on from what the file holds), so that no scan of this run leaves its
    // file to a writer that isn't writing it, and it ages and is pruned like the others.
    conn.prepare("UPDATE tag_writes SET error = ?1 WHERE written_at IS NULL AND error IS NULL")
        .bind(1, cut_off_write_error)
        .run();

    std::map<std::string, std::size_t> job_of;
    for (std::size_t i = 0; i < plan.jobs.size(); ++i) job_of.emplace(plan.jobs[i].job.id, i);
    std::map<std::string, std::int64_t> keeps;
    for (auto& w : owed) {
      if (w.job_id) {
        if (const auto it = job_of.find(*w.job_id); it != job_of.end()) {
          plan.jobs[it->second].tracks.push_back(std::move(w.track_id));
          continue;
        }
      }
      if (w.undo_token && w.due_at > clock.now && w.due_at - clock.now <= clock.keep_delay) {
        auto [it, added] = keeps.emplace(*w.undo_token, w.due_at);
        if (!added) it->second = std::min(it->second, w.due_at);
        continue;
      }
      plan.writes.push_back(std::move(w.track_id));
    }
    plan.keeps.assign(keeps.begin(), keeps.end());
  });
  return plan;
}

}  // namespace morvel_core::curation
