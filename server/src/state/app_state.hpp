#pragma once
// The server's one piece of shared state: a cheaply copied handle (shared pointers, one path, two
// durations) held by every request handler and long-lived task. Each member that changes at run
// time sits behind its own lock, queue, channel or cell.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking.hpp"
#include "async/broadcast.hpp"
#include "async/flag.hpp"
#include "async/queue.hpp"
#include "async/semaphore.hpp"
#include "auth/identity.hpp"
#include "events/event.hpp"
#include "jobs/job.hpp"
#include "jobs/registry.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/taxonomy.hpp"
#include "rekordbox_api/last_export.hpp"
#include "state/database.hpp"
#include "state/guarded.hpp"
#include "tailnet/net.hpp"
#include "transcode/transcoder.hpp"

namespace morvel::api {
class TrackPaths;
}

namespace morvel::state {

using Clock = std::chrono::steady_clock;
using TaxonomyPtr = std::shared_ptr<const morvel_core::taxonomy::Taxonomy>;
// Folder names for the scan worker.
using NameQueue = async::Queue<std::string>;
// What the tag writer is asked: write a track's tags soon, or drop the writes still waiting for
// it (its keep was undone: the track is back in the Inbox, and a later keep asks again). Both
// travel one queue, so a drop never overtakes the request it cancels.
// A retry is a write that failed and stays owed: it is tried again after a pause that grows
// with each failure in a row.
struct TagRequest {
  std::string id;
  bool forget = false;
  bool retry = false;
};
using TagQueue = async::Queue<TagRequest>;
inline constexpr std::size_t k_event_capacity = 256;
// Read-only connections beside the writer: lists read while a scan chunk or a keep writes.
inline constexpr std::size_t k_read_connections = 4;

class AppState {
 public:
  struct Created;

  // Builds the state around the open connection and the loaded taxonomy; returns it with the
  // receiving ends of the scan and writer queues. Searches for ffmpeg once.
  static Created make(std::shared_ptr<const morvel_core::config::Config> config, morvel_core::db::Connection conn,
                      std::filesystem::path data_dir, TaxonomyPtr taxonomy);

  // ---- Members, in declaration order ----
  std::shared_ptr<const morvel_core::config::Config> config;
  // The writer connection ("db mutex poisoned") with its turn, and the read connections.
  std::shared_ptr<Database> database;
  std::shared_ptr<NameQueue> scan_tx;
  std::shared_ptr<RwGuarded<std::map<std::string, morvel_core::scanner::ScanReport>>> scan_results;
  std::filesystem::path data_dir;
  std::shared_ptr<RwGuarded<TaxonomyPtr>> taxonomy;
  std::shared_ptr<async::Broadcast<events::Event>> events;
  // Events with members go out in the order their changes were committed (events/change.cpp).
  std::shared_ptr<async::Semaphore> event_turns;
  std::shared_ptr<TagQueue> writer_tx;
  std::shared_ptr<async::Semaphore> tag_write;
  std::shared_ptr<Guarded<std::map<std::string, std::vector<std::string>>>> pending;
  std::shared_ptr<Guarded<std::set<std::string>>> busy;
  std::shared_ptr<RwGuarded<jobs::Registry>> jobs;
  std::shared_ptr<Guarded<std::unordered_map<std::string, Clock::time_point>>> streaming;
  std::chrono::seconds stream_grace{15};
  std::shared_ptr<const transcode::Transcoder> transcoder;
  // The folders' real paths and the files of recently streamed tracks (api/track_paths.hpp).
  std::shared_ptr<api::TrackPaths> track_paths;
  std::shared_ptr<async::Flag> shutdown;
  std::shared_ptr<Guarded<rekordbox_api::LastExport>> export_state;  // "export"
  // Whole Rekordbox exports (build, write, state) run one at a time.
  std::shared_ptr<async::Semaphore> export_turn;
  std::chrono::seconds keep_tag_delay{10};
  std::shared_ptr<Guarded<std::optional<auth::RemoteVisit>>> last_remote;
  std::shared_ptr<Guarded<std::optional<auth::RemoteVisit>>> last_denied;
  std::shared_ptr<Guarded<net::Net>> net;
  std::shared_ptr<RwGuarded<std::vector<std::string>>> extra_logins;

  // ---- Operations ----

  // The current taxonomy; the read lock is held only to copy the pointer.
  TaxonomyPtr tax() const;
  // Replaces the taxonomy whole (edits and reloads); readers keep the one they took.
  void set_tax(TaxonomyPtr next) const;
  // Listed in auth.allowed_logins or allowed at run time, ASCII letters compared without case.
  bool is_login_allowed(std::string_view login) const;
  // Allows a login for this run (not written to config.toml) unless it is allowed already.
  void allow_login(std::string_view login) const;
  // Whether the track was requested for streaming less than stream_grace ago.
  bool is_streaming(std::string_view track_id) const;
  // Asks the tag writer for a write of the track's tags (false once the writer has stopped).
  bool request_tag_write(std::string track_id) const;
  // Drops the tag writes still waiting for the track; requests sent after this one stand.
  void forget_tag_writes(std::string track_id) const;
  // Sends an event to every subscriber; dropped when nobody listens.
  void publish(events::Event event) const;

  // Runs work(connection) on the writer connection: waits for the writer's turn without holding
  // a thread, then runs on the blocking pool holding the database mutex, and resumes the caller on
  // its own executor with the result, or rethrows what work threw ("db mutex poisoned" when a
  // holder broke off earlier). Every change to the database goes through here.
  template <typename F>
  auto db(F work) const -> boost::asio::awaitable<std::invoke_result_t<F&, morvel_core::db::Connection&>> {
    using R = std::invoke_result_t<F&, morvel_core::db::Connection&>;
    // Not a coroutine itself: the coroutine owns a handle on the database and the work.
    return detail::write_turn<R>(database, std::move(work));
  }

  // The same for work that only reads, on one of the read-only connections (acquired the same
  // way): it sees the last commit and never waits for the writer. A change fails there.
  template <typename F>
  auto read(F work) const -> boost::asio::awaitable<std::invoke_result_t<F&, morvel_core::db::Connection&>> {
    using R = std::invoke_result_t<F&, morvel_core::db::Connection&>;
    return detail::read_turn<R>(database, std::move(work));
  }
  // read(work), then then(result) on the same pool thread after the connection is given back (file
  // steps that follow a lookup: one trip to the pool instead of two).
  template <typename F, typename G>
  auto read_then(F work, G then) const {
    using R = std::invoke_result_t<F&, morvel_core::db::Connection&>;
    return detail::read_turn_then<R>(database, std::move(work), std::move(then));
  }
};

struct AppState::Created {
  AppState state;
  std::shared_ptr<NameQueue> scan_rx;
  std::shared_ptr<TagQueue> writer_rx;
};

// max(delete.undo_seconds, 8) + 2 seconds.
std::chrono::seconds keep_tag_delay_for(std::uint64_t undo_seconds);

}  // namespace morvel::state
