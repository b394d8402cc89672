#pragma once
// The endpoints that keep Inbox tracks and take keeps back, and that delete and discard tracks
// with an undo window: thin orchestration of the core's plan, file and record steps, each
// database step under the database turn and each file step on the blocking pool without it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "curation_api/documents.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/curation/owed.hpp"
#include "morvel_core/curation/types.hpp"
#include "state/app_state.hpp"

namespace morvel::curation_api {

// POST /api/inbox/keep: KeepRequest -> KeepResult.
boost::asio::awaitable<http::Response> keep(http::Request& req);
// POST /api/inbox/undo-keep: UndoRequest -> UndoResult.
boost::asio::awaitable<http::Response> undo_keep(http::Request& req);
// DELETE /api/tracks/{id}: 202 PendingDelete, 404 when nothing was marked.
boost::asio::awaitable<http::Response> delete_one(http::Request& req);
// POST /api/tracks/delete: IdsRequest -> 202 PendingDelete.
boost::asio::awaitable<http::Response> delete_many(http::Request& req);
// POST /api/inbox/discard: DiscardRequest -> PendingDelete.
boost::asio::awaitable<http::Response> discard(http::Request& req);
// POST /api/tracks/undo-delete: UndoRequest -> UndoResult, 410 once the disposer took the request.
boost::asio::awaitable<http::Response> undo_delete(http::Request& req);

// Keeps the release folder's cover image as the track's art ("art/{id}.{ext}" in the data
// directory) when the file has no embedded picture. Every failure is swallowed.
void save_release_art(const morvel_core::config::Config& config, const morvel_core::curation::PlannedKeep& plan,
                      const std::filesystem::path& art_dir);

// Waits `delay` (or for the shutdown), then queues the tag writes that this keep (`undo_token`)
// still owes (those of tracks it kept with a genre or a label, and not undone since).
boost::asio::awaitable<void> write_tags_after_undo(state::AppState state, std::string undo_token,
                                                   std::chrono::seconds delay);

// A release folder to move to the delete folder once the undo window has passed.
struct FolderMove {
  std::string folder;  // the Inbox folder's name
  std::string key;     // the release key
  std::filesystem::path path;
};

// Marks the tracks pending deletion (only those of `role` when given), remembers the request
// under a new undo token and starts its disposer.
boost::asio::awaitable<PendingDelete> schedule_delete(state::AppState state, std::vector<std::string> ids,
                                                      std::optional<std::string> role,
                                                      std::optional<FolderMove> move);

// At start: carries out the disposals that the last stop cut off, each with the delete settings
// it was made with.
void finish_disposals(const state::AppState& state, const boost::asio::any_io_executor& ex,
                      std::vector<morvel_core::curation::DeleteRequest> requests);

}  // namespace morvel::curation_api
