#pragma once
// What a change to tracks touched, and the "tracks.changed" event that says so, so that an open
// client asks again only for what it shows that the change touched.
//
// The event's members after "type": "change" (what was done: "keep", "undo_keep", "discard",
// "delete", "undo_delete", "disposed", "skip", "unskip", "scan", "edit"), "ids" (the tracks; left out when
// the change doesn't name them, as a scan doesn't), "folders" ([{name, counts}]: each touched
// folder with its counts as GET /api/folders gives them), "releases" ([{folder, key}]: the Inbox
// releases that gained or lost tracks) and "batches" (the touched library batches as GET
// /api/batches gives them; one left empty has total 0; left out when not known). An edit's event
// ends with "fields": the fields it set.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "morvel_core/db/track.hpp"

namespace morvel_core::config {
struct Config;
}
namespace morvel_core::db {
class Connection;
}
namespace morvel::state {
class AppState;
}

namespace morvel::events {

// At most this many ids go into one event; a larger change names its folders only.
inline constexpr std::size_t max_event_ids = 1000;

struct Touched {
  std::set<std::string> folders;
  std::set<std::pair<std::string, std::string>> releases;                  // Inbox (folder, key)
  std::set<std::pair<std::string, std::optional<std::string>>> batches;  // library (folder, batch)
  bool batches_known = true;  // false: the change may have touched any batch of its folders
  bool known = true;          // false: where the tracks were couldn't be read (the plain event goes)

  void add(const Touched& other);
};

// A folder's counts as GET /api/folders gives them (the untriaged count for an Inbox folder).
morvel_core::db::FolderCounts counts_of(morvel_core::db::Connection& c, const std::string& folder, bool inbox);

// Where these tracks are now (rows that are gone add nothing).
Touched touched_by(morvel_core::db::Connection& c, const std::vector<std::string>& ids);

// The members of the event for a change of `ids` (null: not named) that touched `where`.
nlohmann::ordered_json change_members(morvel_core::db::Connection& c, const morvel_core::config::Config& config,
                                      std::string_view change,
                                      const std::vector<std::string>* ids, const Touched& where);

// Reads where the tracks are now (on a read connection); a failure gives one that isn't known.
boost::asio::awaitable<Touched> read_touched(const state::AppState& state, std::vector<std::string> ids);

// What a publisher can be given besides its change: a call on the reading thread once the event's
// members were read, before they go out (a test holds a publisher there).
struct PublishOptions {
  std::function<void()> after_members_read;
};

// Publishes "tracks.changed" for `ids`, touched `before` and wherever they are now. When what it
// touched can't be read, the plain "tracks.changed" goes instead (every client reloads what it
// shows); the failure is logged at WARN once, and again only once a read succeeded in between.
boost::asio::awaitable<void> publish_change(const state::AppState& state, std::string change,
                                            std::vector<std::string> ids, Touched before,
                                            PublishOptions options = {});

// The same for a change that names no tracks (a scan, a skip): `where` is all it touched.
boost::asio::awaitable<void> publish_change(const state::AppState& state, std::string change, Touched where,
                                            PublishOptions options = {});

// The members of the news of an edit of `ids`: "change" "edit", the ids (up to the limit), where
// the tracks are, then "fields" (the fields it set). With `folders` false, where they are is their
// batches only (the news of one track, whose document says the rest). Null when it can't be read.
boost::asio::awaitable<nlohmann::ordered_json> edit_members(const state::AppState& state, std::vector<std::string> ids,
                                                            nlohmann::ordered_json fields, bool folders,
                                                            std::string change = "edit");

// Publishes the one "tracks.changed" of an edit of `ids`, however many tracks it changed: past the
// id limit it names its folders only. When where the tracks are can't be read, the plain
// "tracks.changed" goes instead. `change` is "edit", or "tags" for a run of tag writes (no fields).
boost::asio::awaitable<void> publish_edit(const state::AppState& state, std::vector<std::string> ids,
                                          nlohmann::ordered_json fields, std::string change = "edit");

// Publishes the "track.updated" of an edit of one track (`track` is its document): its members name
// the fields the edit set and the track's batch with its counts.
boost::asio::awaitable<void> publish_track_edit(const state::AppState& state, nlohmann::ordered_json track,
                                                nlohmann::ordered_json fields);

// They all publish in the order they are called (call them right after the change's commit): each one
// reads its members only once the one before it has gone out.

}  // namespace morvel::events
