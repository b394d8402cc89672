// Undo keep: per planned undo, under the tag-write permit so that no tag write lands on a file
// being taken away: check again, note it, the file step, the record (taken back when the record
// fails); then the tracks' cover copies and the folders the keep created and that are now empty go.

#include <dirent.h>
#include <unistd.h>

#include <cstring>

#include "curation_api/common.hpp"
#include "curation_api/curation_api.hpp"
#include "curation_api/run_to_end.hpp"
#include "events/change.hpp"
#include "morvel_core/art_copies.hpp"
#include "morvel_core/curation.hpp"
#include "morvel_core/log.hpp"

namespace morvel::curation_api {
namespace {

namespace asio = boost::asio;
namespace curation = morvel_core::curation;
namespace db = morvel_core::db;
namespace log = morvel_core::log;
namespace fs = std::filesystem;

// Removes the folder alone when it holds no entry at all (a hidden file counts).
void remove_if_empty(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (empty) ::rmdir(dir.c_str());
}

// The keep stands again; when even that can't be noted, the next start sees the file still kept.
asio::awaitable<void> abandon(const state::AppState& state, const curation::PlannedUndo& undo) {
  try {
    co_await state.db([&](db::Connection& c) { curation::abandon_undo(c, undo); });
  } catch (const std::exception&) {
  }
}

asio::awaitable<UndoResult> run_undo(state::AppState state, std::string token) {
  const auto& config = *state.config;
  auto plan = co_await state.db([&](db::Connection& c) { return curation::plan_undo_keep(c, token); });
  UndoResult result{0, std::move(plan.failed)};
  std::vector<std::string> planned_ids;
  for (const auto& undo : plan.planned) planned_ids.push_back(undo.track_id);
  // Where the tracks were, for the event: their batches.
  const auto before = co_await events::read_touched(state, std::move(planned_ids));
  std::vector<fs::path> created;
  std::vector<std::string> undone;

  for (const auto& undo : plan.planned) {
    const auto permit = co_await state.tag_write->acquire();
    std::optional<std::string> refused;
    try {
      refused = co_await state.db([&](db::Connection& c) { return curation::begin_undo(c, undo); });
    } catch (const std::exception& e) {
      refused = e.what();
    }
    if (refused) {
      result.failed.push_back({undo.track_id, *refused});
      continue;
    }

    std::optional<std::string> error;
    try {
      error = co_await async::blocking([&] {
        morvel_core::transfer::RealFs fs;
        return curation::perform_undo(fs, undo);
      });
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) {
      result.failed.push_back({undo.track_id, *error});
      co_await abandon(state, undo);
      continue;
    }

    try {
      co_await state.db([&](db::Connection& c) {
        c.transaction([&] {
          curation::apply_undo_keep(c, config, undo, unix_now());
          curation::drop_owed_tag_writes(c, undo.track_id);
        });
      });
      // A tag write the keep queued just before this undo must not land on a later keep of the track.
      state.forget_tag_writes(undo.track_id);
      ++result.restored;
      undone.push_back(undo.track_id);
      if (undo.created_dir) created.push_back(*undo.created_dir);
      continue;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The record failed: take the file step back, so that the row never names a file that is gone.
    log::error(k_component, "undone, but couldn't record it; taking the undo back",
               {{"track", undo.track_id}, {"error", *error}});
    std::optional<std::string> back;
    try {
      back = co_await async::blocking([&] {
        morvel_core::transfer::RealFs fs;
        return curation::revert_undo(fs, undo);
      });
    } catch (const std::exception& e) {
      back = e.what();
    }
    if (back) {
      result.failed.push_back({undo.track_id, "couldn't record the undo (" + *error + ") or take it back (" + *back + ")"});
      continue;
    }
    result.failed.push_back({undo.track_id, "couldn't record the undo, so the track stays kept: " + *error});
    co_await abandon(state, undo);
  }

  if (!created.empty() || !undone.empty()) {
    // The tracks are Inbox tracks again: their covers come from their release folders once more.
    const auto art_dir = state.data_dir / "art";
    co_await async::blocking([&] {
      for (const auto& id : undone) morvel_core::art_copies::remove_art_copy(art_dir, id);
      for (const auto& dir : created) remove_if_empty(dir);
    });
  }
  if (result.restored > 0) co_await events::publish_change(state, "undo_keep", std::move(undone), before);
  co_return result;
}

}  // namespace

asio::awaitable<http::Response> undo_keep(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  auto body = co_await req.json<UndoRequest>();
  const auto result = co_await run_to_end(run_undo(state, std::move(body.undo_token)));
  co_return http::json(nlohmann::ordered_json(result));
}

}  // namespace morvel::curation_api
