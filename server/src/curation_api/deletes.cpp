// Deletes and discards: tracks are marked pending deletion at once and handed an undo token; a
// disposer per request waits out the undo window and then does the file work. Whichever of the
// undo and the disposer removes the pending entry first decides the request's fate.

#include <sys/stat.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "async/spawn.hpp"
#include "curation_api/common.hpp"
#include "curation_api/curation_api.hpp"
#include "curation_api/id_list.hpp"
#include "events/change.hpp"
#include "http/api_error.hpp"
#include "morvel_core/curation.hpp"
#include "morvel_core/ids.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"

namespace morvel::curation_api {
namespace {

namespace asio = boost::asio;
namespace config = morvel_core::config;
namespace curation = morvel_core::curation;
namespace db = morvel_core::db;
namespace log = morvel_core::log;
using Marked = std::vector<std::pair<std::string, std::string>>;

// Whether the disposer gets rid of the file (else an Inbox file of copy mode is only hidden).
bool disposes(const config::Config& cfg, const std::string& path) {
  if (cfg.inbox.transfer == config::Transfer::move) return true;
  const auto* folder = cfg.folder_of(path);
  return folder == nullptr || folder->role == config::Role::library;
}

// Where a discarded whole release goes. In move mode its files are disposed of by delete.mode, so
// the folder goes the same way, as one. In copy mode discarding never disposes of an Inbox file: the
// folder always goes to the delete folder, where it can still be taken back, whatever delete.mode
// says of library files.
config::DeleteMode release_folder_mode(const config::Config& cfg) {
  return cfg.inbox.transfer == config::Transfer::move ? cfg.delete_.mode : config::DeleteMode::folder;
}

// What the log says of a release folder's disposal: done, and failed.
std::pair<std::string_view, std::string_view> release_log_texts(config::DeleteMode mode) {
  switch (mode) {
    case config::DeleteMode::trash:
      return {"release folder moved to the Trash", "couldn't move the release folder to the Trash"};
    case config::DeleteMode::permanent: return {"release folder removed", "couldn't remove the release folder"};
    case config::DeleteMode::folder: break;
  }
  return {"release folder moved to TO_DELETE", "couldn't move the release folder to TO_DELETE"};
}

// Whether the track is still marked for deletion; when that can't be read, none (logged).
asio::awaitable<std::optional<bool>> pending_now(const state::AppState& state, const std::string& id) {
  try {
    co_return co_await state.db([&](db::Connection& c) { return curation::still_pending(c, id); });
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't tell whether a track is still to be deleted; its file stays",
              {{"track", id}, {"error", e.what()}});
  }
  co_return std::nullopt;
}

// The file stays where it is: the track goes back to ok. When even that can't be recorded, the
// next start puts it back (it puts back every track left pending).
asio::awaitable<void> put_back_track(const state::AppState& state, const std::string& id) {
  try {
    co_await state.db([&](db::Connection& c) { curation::undo_pending_delete(c, {id}); });
  } catch (const std::exception& e) {
    log::error(k_component, "couldn't put a track back whose file stays; the next start puts it back",
               {{"track", id}, {"error", e.what()}});
  }
}

// `cfg` holds the request's own delete settings. A disposal taken up again after a stop counts a
// file already gone from its place as disposed of (the stop came between its move and its record).
// True when the file stayed where it was (it couldn't go, or it wasn't known whether it should):
// the request then says its track was put back, never that its file was removed.
asio::awaitable<bool> dispose_track(const state::AppState& state, const config::Config& cfg, const std::string& id,
                                    const std::string& path, bool resumed) {
  if (!disposes(cfg, path)) {
    const auto pending = co_await pending_now(state, id);
    if (!pending) {
      co_await put_back_track(state, id);
      co_return true;
    }
    if (!*pending) co_return false;
    try {
      co_await state.db([&](db::Connection& c) { curation::hide_discarded(c, id, unix_now()); });
    } catch (const std::exception& e) {
      log::warn(k_component, "couldn't record the discard", {{"track", id}, {"error", e.what()}});
    }
    co_await drop_release_art(state, id);
    co_return false;
  }

  // No tag write may land on a file while it goes: the permit is held from the check to the record.
  const auto permit = co_await state.tag_write->acquire();
  const auto pending = co_await pending_now(state, id);
  if (!pending) {
    co_await put_back_track(state, id);
    co_return true;
  }
  if (!*pending) co_return false;
  curation::FileError error;
  try {
    error = co_await async::blocking([&]() -> curation::FileError {
      struct stat st {};
      if (resumed && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
      return curation::dispose(cfg, cfg.delete_, path);
    });
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error) {
    try {
      co_await state.db([&](db::Connection& c) { curation::forget_track(c, id, unix_now()); });
    } catch (const std::exception& e) {
      log::warn(k_component, "disposed of the file, but couldn't record it", {{"track", id}, {"error", e.what()}});
    }
    co_await drop_release_art(state, id);
    co_return false;
  }
  log::warn(k_component, "delete failed; restoring", {{"track", id}, {"error", *error}});
  co_await put_back_track(state, id);
  state.publish(events::Event::delete_error(id, *error));
  co_return true;
}

// The disposal of a request whose window has passed: its tracks one after another, then the
// release folder; the noted request goes once it is all done (a stop before that leaves it for the
// next start to finish), or, when files couldn't go and their tracks were put back, stays to tell
// its token so. A release that goes whole takes its disposed files with it, as one folder:
// they aren't disposed of one by one (copy mode only hides them, and they go with the folder anyway).
asio::awaitable<void> carry_out(state::AppState state, std::shared_ptr<const config::Config> config, std::string token,
                                Marked marked, std::vector<std::string> taken, std::optional<FolderMove> move,
                                bool resumed) {
  const auto& cfg = *config;
  // Where the tracks were, for the event: their rows go with them.
  const auto before = co_await events::read_touched(state, taken);
  std::vector<std::string> with_folder;
  Marked put_back;
  for (const auto& [id, path] : marked) {
    if (std::find(taken.begin(), taken.end(), id) == taken.end()) continue;
    if (move && disposes(cfg, path) && config::path_starts_with(path, move->path)) {
      with_folder.push_back(id);
      continue;
    }
    if (co_await dispose_track(state, cfg, id, path, resumed)) put_back.emplace_back(id, path);
  }

  if (move) {
    curation::FileError error;
    try {
      error = co_await async::blocking([&] {
        return release_folder_mode(cfg) == config::DeleteMode::folder
                   ? curation::move_folder_to_delete(cfg, move->path)
                   : curation::dispose_release_folder(cfg, move->path);
      });
    } catch (const std::exception& e) {
      error = e.what();
    }
    const auto folder_text = morvel_core::text::path_text(move->path);
    const auto [done_text, failed_text] = release_log_texts(release_folder_mode(cfg));
    if (!error) {
      log::info(k_component, done_text, {{"folder", folder_text}});
      try {
        co_await state.db(
            [&](db::Connection& c) { curation::forget_release(c, move->folder, move->key, move->path); });
      } catch (const std::exception& e) {
        log::warn(k_component, "couldn't forget the moved release's tracks", {{"error", e.what()}});
      }
    } else {
      log::warn(k_component, failed_text, {{"folder", folder_text}, {"error", *error}});
      // The folder stayed, with every file in it: so did their tracks.
      for (const auto& m : marked) {
        if (std::find(with_folder.begin(), with_folder.end(), m.first) != with_folder.end()) put_back.push_back(m);
      }
      try {
        co_await state.db([&](db::Connection& c) { curation::undo_pending_delete(c, with_folder); });
      } catch (const std::exception& e) {
        log::error(k_component, "couldn't put back the tracks of a release folder that stayed; the next start puts them back",
                   {{"folder", folder_text}, {"error", e.what()}});
      }
      state.publish(events::Event::folder_move_error(move->key, *error));
    }
  }
  try {
    co_await state.db([&](db::Connection& c) { curation::end_disposal(c, token, put_back); });
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't record the end of a disposal", {{"error", e.what()}});
  }
  co_await events::publish_change(state, "disposed", std::move(taken), before);
}

asio::awaitable<void> dispose_later(state::AppState state, std::string token, Marked marked,
                                    std::optional<FolderMove> move, std::uint64_t wait) {
  if (!co_await sleep_unless_shutdown(state, std::chrono::seconds(wait))) co_return;
  std::optional<std::vector<std::string>> taken = state.pending->with([&](auto& pending) {
    std::optional<std::vector<std::string>> out;
    if (auto it = pending.find(token); it != pending.end()) {
      out = std::move(it->second);
      pending.erase(it);
    }
    return out;
  });
  if (!taken) co_return;
  // From here the files go, even across a stop.
  try {
    co_await state.db([&](db::Connection& c) { curation::begin_disposal(c, token); });
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't record the start of a disposal", {{"error", e.what()}});
  }
  co_await carry_out(state, state.config, std::move(token), std::move(marked), std::move(*taken), std::move(move), false);
}

}  // namespace

asio::awaitable<PendingDelete> schedule_delete(state::AppState state, std::vector<std::string> ids,
                                               std::optional<std::string> role, std::optional<FolderMove> move) {
  const auto& del = state.config->delete_;
  curation::DeleteRequest request;
  request.undo_token = morvel_core::ids::new_id();
  request.due_at = unix_now() + static_cast<std::int64_t>(del.undo_seconds);
  request.mode = del.mode;
  if (del.folder) request.folder = morvel_core::text::path_text(*del.folder);
  if (move) request.move = {move->folder, move->key, morvel_core::text::path_text(move->path)};
  const Marked marked = co_await state.db([&](db::Connection& c) {
    if (role) {
      std::erase_if(ids, [&](const std::string& id) {
        try {
          const auto t = db::get_track(c, id);
          return !t || t->role != *role;
        } catch (const std::exception&) {
          return true;
        }
      });
    }
    return curation::mark_pending_delete(c, ids, request, unix_now());
  });
  PendingDelete reply{request.undo_token, static_cast<std::uint32_t>(marked.size()),
                      static_cast<std::uint32_t>(state.config->delete_.undo_seconds)};
  std::vector<std::string> marked_ids;
  for (const auto& m : marked) marked_ids.push_back(m.first);
  state.pending->with([&](auto& pending) { pending.emplace(reply.undo_token, marked_ids); });
  if (!marked.empty()) {
    co_await events::publish_change(state, role && *role == "inbox" ? "discard" : "delete", marked_ids, {});
  }
  async::spawn_task(co_await asio::this_coro::executor,
                    dispose_later(state, reply.undo_token, marked, std::move(move), state.config->delete_.undo_seconds),
                    std::string(k_component));
  co_return reply;
}

asio::awaitable<http::Response> delete_one(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  std::vector<std::string> ids;
  ids.push_back(req.param("id"));
  const auto reply = co_await schedule_delete(state, std::move(ids), std::nullopt, std::nullopt);
  if (reply.count == 0) throw http::ApiError(404, "track_not_found", "No track with that id.");
  co_return http::json(nlohmann::ordered_json(reply), 202);
}

asio::awaitable<http::Response> delete_many(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  auto body = co_await req.json<IdsRequest>();
  const auto reply = co_await schedule_delete(state, distinct_ids(std::move(body.ids)), std::nullopt, std::nullopt);
  co_return http::json(nlohmann::ordered_json(reply), 202);
}

asio::awaitable<http::Response> discard(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  auto body = co_await req.json<DiscardRequest>();
  std::optional<FolderMove> move;
  if (body.move_folder) {
    const auto& ref = *body.move_folder;
    auto resolved = curation::release_folder(*state.config, ref.folder, ref.key);
    if (!resolved.ok()) throw http::ApiError(400, "bad_folder", resolved.error);
    move = FolderMove{ref.folder, ref.key, std::move(resolved.path)};
  }
  const auto reply = co_await schedule_delete(state, distinct_ids(std::move(body.ids)), std::string("inbox"), std::move(move));
  co_return http::json(nlohmann::ordered_json(reply));
}

asio::awaitable<http::Response> undo_delete(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  auto body = co_await req.json<UndoRequest>();
  auto taken = state.pending->with([&](auto& pending) {
    std::optional<std::vector<std::string>> out;
    if (auto it = pending.find(body.undo_token); it != pending.end()) {
      out = std::move(it->second);
      pending.erase(it);
    }
    return out;
  });
  if (!taken) {
    // Not waiting here: a request put back (by the last start, or by a disposal that failed) says
    // so; one whose record couldn't be read says that; any other is past its window.
    std::optional<std::int64_t> put_back;
    std::optional<std::string> set_aside;
    try {
      std::tie(put_back, set_aside) = co_await state.db([&](db::Connection& c) {
        auto count = curation::put_back_count(c, body.undo_token);
        return std::pair(count, count ? std::nullopt : curation::set_aside_problem(c, "pending_deletes", body.undo_token));
      });
    } catch (const std::exception& e) {
      throw http::internal_error(e);
    }
    if (set_aside) {
      throw http::ApiError(409, "record_unreadable",
                           "This delete's record couldn't be read, so it was set aside: its tracks still marked were "
                           "put back, and none of its files has been removed since.");
    }
    if (!put_back) throw http::ApiError(410, "undo_expired", "Too late to undo: the files have already been removed.");
    state.publish(events::Event::tracks_changed());
    co_return http::json(nlohmann::ordered_json(UndoResult{static_cast<std::uint32_t>(*put_back), {}}));
  }
  std::int64_t restored = 0;
  try {
    restored = co_await state.db(
        [&](db::Connection& c) { return curation::undo_pending_delete(c, *taken, body.undo_token); });
  } catch (...) {
    // The entry goes back, so that the disposer still deals with these tracks.
    state.pending->with([&](auto& pending) { pending.emplace(body.undo_token, std::move(*taken)); });
    throw;
  }
  co_await events::publish_change(state, "undo_delete", std::move(*taken), {});
  co_return http::json(nlohmann::ordered_json(UndoResult{static_cast<std::uint32_t>(restored), {}}));
}

void finish_disposals(const state::AppState& state, const asio::any_io_executor& ex,
                      std::vector<curation::DeleteRequest> requests) {
  for (auto& r : requests) {
    // The request's own destination, whatever the configuration says now.
    auto cfg = std::make_shared<config::Config>(*state.config);
    cfg->delete_.mode = r.mode;
    cfg->delete_.folder = r.folder ? std::optional<std::filesystem::path>(*r.folder) : std::nullopt;
    std::optional<FolderMove> move;
    if (r.move) move = FolderMove{r.move->folder, r.move->key, r.move->path};
    std::vector<std::string> taken;
    for (const auto& t : r.tracks) taken.push_back(t.first);
    log::info(k_component, "finishing a disposal cut off by the last stop", {{"tracks", taken.size()}});
    async::spawn_task(ex, carry_out(state, std::move(cfg), std::move(r.undo_token), std::move(r.tracks), std::move(taken),
                                  std::move(move), true),
                      std::string(k_component));
  }
}

}  // namespace morvel::curation_api
