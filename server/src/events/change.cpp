#include "events/change.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>

#include <fmt/format.h>

#include "async/semaphore.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/db/query.hpp"
#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/releases.hpp"
#include "state/app_state.hpp"

namespace morvel::events {

namespace db = morvel_core::db;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view k_component = "morvel::events";

// Whether the latest read of what a change touched failed: one that fails while earlier ones
// failed too is the same trouble, said already.
std::atomic<bool> reads_failing{false};

void read_failed(std::string_view what, const std::exception& e) {
  const auto level = reads_failing.exchange(true) ? morvel_core::log::Level::debug : morvel_core::log::Level::warn;
  morvel_core::log::write(k_component, level, "couldn't read what a change touched; clients reload what they show",
                          {{"read", what}, {"error", e.what()}});
}

}  // namespace

void Touched::add(const Touched& other) {
  folders.insert(other.folders.begin(), other.folders.end());
  releases.insert(other.releases.begin(), other.releases.end());
  batches.insert(other.batches.begin(), other.batches.end());
  batches_known = batches_known && other.batches_known;
  known = known && other.known;
}

db::FolderCounts counts_of(db::Connection& c, const std::string& folder, bool inbox) {
  db::FolderCounts counts = db::folder_counts(c, folder);
  if (inbox) counts.untriaged = morvel_core::releases::untriaged_count(c, folder);
  return counts;
}

Touched touched_by(db::Connection& c, const std::vector<std::string>& ids) {
  constexpr std::size_t chunk = 500;
  Touched out;
  for (std::size_t from = 0; from < ids.size(); from += chunk) {
    const std::size_t n = std::min(chunk, ids.size() - from);
    std::string marks;
    for (std::size_t i = 1; i <= n; ++i) marks += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
    auto st = c.prepare(fmt::format("SELECT folder, role, release_dir, batch FROM tracks WHERE id IN ({})", marks));
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), ids[from + i]);
    while (st.step()) {
      const auto row = st.row();
      auto folder = row.get<std::string>(0);
      const auto role = row.get<std::string>(1);
      if (role == "inbox") {
        out.releases.emplace(folder, row.get<std::optional<std::string>>(2).value_or(""));
      } else if (role == "library") {
        out.batches.emplace(folder, row.get<std::optional<std::string>>(3));
      }
      out.folders.insert(std::move(folder));
    }
  }
  return out;
}

Json change_members(db::Connection& c, const morvel_core::config::Config& config, std::string_view change,
                    const std::vector<std::string>* ids, const Touched& where) {
  Json j = Json::object();
  j["change"] = change;
  if (ids != nullptr && ids->size() <= max_event_ids) j["ids"] = *ids;
  Json folders = Json::array();
  for (const auto& f : config.folders) {
    if (where.folders.count(f.name) == 0) continue;
    Json one = Json::object();
    one["name"] = f.name;
    one["counts"] = counts_of(c, f.name, f.role == morvel_core::config::Role::inbox);
    folders.push_back(std::move(one));
  }
  j["folders"] = std::move(folders);
  Json releases = Json::array();
  for (const auto& [folder, key] : where.releases) releases.push_back(Json{{"folder", folder}, {"key", key}});
  j["releases"] = std::move(releases);
  if (where.batches_known) {
    // Each touched batch counted as GET /api/batches counts it (one left empty: total 0), from the
    // index that holds these columns.
    static const std::string sql = fmt::format(
        "SELECT COUNT(*), COALESCE(SUM({}), 0) FROM tracks WHERE role = 'library' AND folder = ?1 AND batch IS ?2 "
        "AND state NOT IN ('missing', 'pending_delete')",
        db::untagged_condition);
    Json batches = Json::array();
    for (const auto& [folder, name] : where.batches) {
      auto st = c.prepare(sql);
      st.bind_all(folder, name);
      db::Batch b{name, folder, 0, 0};
      if (st.step()) {
        b.total = st.row().get<std::uint32_t>(0);
        b.untagged = st.row().get<std::uint32_t>(1);
      }
      batches.push_back(b);
    }
    j["batches"] = std::move(batches);
  }
  return j;
}

boost::asio::awaitable<Touched> read_touched(const state::AppState& state, std::vector<std::string> ids) {
  std::optional<Touched> read;
  try {
    read = co_await state.read([&](db::Connection& c) { return touched_by(c, ids); });
  } catch (const std::exception& e) {
    read_failed("where the tracks were before the change", e);
  }
  if (!read) {
    // The event can't say everything it touched, so it will say nothing.
    Touched unknown;
    unknown.known = false;
    co_return unknown;
  }
  reads_failing = false;
  co_return std::move(*read);
}

namespace {

// Events with members go out one at a time, in the order their changes take their turn
// (`AppState::event_turns`, asked for once the commit's caller resumes on its own loop, so two
// changes committed close together may take theirs in the other order): each reads its members
// only once its turn has come, after every commit before it, and publishes them before the next one
// reads. So a later event never carries an older snapshot of a folder's counts than an earlier one,
// whatever the order of the commits, and clients, which keep the last they got, stay current.

boost::asio::awaitable<void> publish_members(const state::AppState& state, std::string change,
                                             std::optional<std::vector<std::string>> ids, Touched where,
                                             PublishOptions options) {
  const auto turn = co_await state.event_turns->acquire();
  std::optional<Json> members;
  if (where.known) {
    try {
      members = co_await state.read([&](db::Connection& c) {
        if (ids) where.add(touched_by(c, *ids));
        auto read = change_members(c, *state.config, change, ids ? &*ids : nullptr, where);
        if (options.after_members_read) options.after_members_read();
        return read;
      });
      reads_failing = false;
    } catch (const std::exception& e) {
      read_failed(fmt::format("the members of a {} event", change), e);
    }
  }
  state.publish(members ? Event::tracks_changed(std::move(*members)) : Event::tracks_changed());
}

}  // namespace

boost::asio::awaitable<void> publish_change(const state::AppState& state, std::string change,
                                            std::vector<std::string> ids, Touched before, PublishOptions options) {
  co_await publish_members(state, std::move(change), std::move(ids), std::move(before), std::move(options));
}

boost::asio::awaitable<void> publish_change(const state::AppState& state, std::string change, Touched where,
                                            PublishOptions options) {
  co_await publish_members(state, std::move(change), std::nullopt, std::move(where), std::move(options));
}

boost::asio::awaitable<Json> edit_members(const state::AppState& state, std::vector<std::string> ids, Json fields,
                                          bool folders, std::string change) {
  try {
    Json members = co_await state.read([&](db::Connection& c) {
      Touched where = touched_by(c, ids);
      if (!folders) {
        where.folders.clear();
        where.releases.clear();
      }
      Json j = change_members(c, *state.config, change, &ids, where);
      j["fields"] = fields;
      return j;
    });
    reads_failing = false;
    co_return members;
  } catch (const std::exception& e) {
    read_failed("the members of an edit's news", e);
  }
  co_return nullptr;
}

boost::asio::awaitable<void> publish_edit(const state::AppState& state, std::vector<std::string> ids, Json fields,
                                          std::string change) {
  const auto turn = co_await state.event_turns->acquire();
  Json members = co_await edit_members(state, std::move(ids), std::move(fields), true, std::move(change));
  state.publish(members.is_null() ? Event::tracks_changed() : Event::tracks_changed(std::move(members)));
}

boost::asio::awaitable<void> publish_track_edit(const state::AppState& state, Json track, Json fields) {
  const auto turn = co_await state.event_turns->acquire();
  std::vector<std::string> one(1, track.value("id", std::string()));
  Json members = co_await edit_members(state, std::move(one), fields, false);
  if (members.is_null()) {
    members = Json::object();
    members["change"] = "edit";
    members["fields"] = std::move(fields);
  }
  state.publish(Event::track_updated(std::move(track), std::move(members)));
}

}  // namespace morvel::events
