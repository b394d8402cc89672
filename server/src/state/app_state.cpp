/*
 * Builds the state that handlers and long-lived tasks share, and holds the small operations on it
 * that need a lock or a queue. `make` creates each lock, queue and semaphore once. Copies of the
 * state hold pointers to these same objects, so a change made through one copy is seen through the
 * others, which is why even the changing operations are const. Tag requests and events are only
 * handed over here; the work on them happens at the receiving end.
 */
#include "state/app_state.hpp"

#include <algorithm>
#include <utility>

#include "api/track_paths.hpp"
#include "morvel_core/text.hpp"

namespace morvel::state {

namespace {
// The first argument is the message that names the lock; what follows it, if anything, is the
// starting value.
template <class T, class... Args>
std::shared_ptr<T> make_guarded(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}
}  // namespace

std::chrono::seconds keep_tag_delay_for(std::uint64_t undo_seconds) {
  // An undo time of 0 or 5 gives 10 s and one of 30 gives 32 s, so the wait outlasts the undo time
  // by at least 2 s.
  return std::chrono::seconds(static_cast<std::int64_t>(std::max<std::uint64_t>(undo_seconds, 8) + 2));
}

AppState::Created AppState::make(std::shared_ptr<const morvel_core::config::Config> config,
                                 morvel_core::db::Connection conn, std::filesystem::path data_dir,
                                 TaxonomyPtr taxonomy) {
  auto scan = std::make_shared<NameQueue>();
  auto writer = std::make_shared<TagQueue>();
  auto events = std::make_shared<async::Broadcast<events::Event>>(k_event_capacity);
  auto transcoder = std::make_shared<const transcode::Transcoder>(config->stream, transcode::find_ffmpeg());

  AppState s;
  // Copied, not moved: `config` is read again below for the undo time.
  s.config = config;
  s.database = std::make_shared<Database>(std::move(conn), k_read_connections);
  s.scan_tx = scan;
  s.scan_results = make_guarded<RwGuarded<std::map<std::string, morvel_core::scanner::ScanReport>>>("scan map poisoned");
  s.data_dir = std::move(data_dir);
  s.taxonomy = make_guarded<RwGuarded<TaxonomyPtr>>("taxonomy lock poisoned", std::move(taxonomy));
  s.events = std::move(events);
  // One permit, so a single holder at a time; the same goes for `tag_write` and `export_turn`.
  s.event_turns = std::make_shared<async::Semaphore>(1);
  s.writer_tx = writer;
  s.tag_write = std::make_shared<async::Semaphore>(1);
  s.pending = make_guarded<Guarded<std::map<std::string, std::vector<std::string>>>>("pending lock poisoned");
  s.busy = make_guarded<Guarded<std::set<std::string>>>("busy lock poisoned");
  s.jobs = make_guarded<RwGuarded<jobs::Registry>>("jobs lock poisoned");
  s.streaming = make_guarded<Guarded<std::unordered_map<std::string, Clock::time_point>>>("streaming lock poisoned");
  s.stream_grace = std::chrono::seconds(15);
  s.transcoder = std::move(transcoder);
  s.track_paths = std::make_shared<api::TrackPaths>();
  s.shutdown = std::make_shared<async::Flag>();
  s.export_state = make_guarded<Guarded<rekordbox_api::LastExport>>("export lock poisoned");
  s.export_turn = std::make_shared<async::Semaphore>(1);
  s.keep_tag_delay = keep_tag_delay_for(config->delete_.undo_seconds);
  s.last_remote = make_guarded<Guarded<std::optional<auth::RemoteVisit>>>("last_remote lock poisoned");
  s.last_denied = make_guarded<Guarded<std::optional<auth::RemoteVisit>>>("last_denied lock poisoned");
  s.net = make_guarded<Guarded<net::Net>>("net lock poisoned");
  s.extra_logins = make_guarded<RwGuarded<std::vector<std::string>>>("extra_logins lock poisoned");
  // `scan_rx` and `writer_rx` point to the same queues as `scan_tx` and `writer_tx` in the state.
  return Created{std::move(s), std::move(scan), std::move(writer)};
}

TaxonomyPtr AppState::tax() const {
  return taxonomy->read([](const TaxonomyPtr& t) { return t; });
}

void AppState::set_tax(TaxonomyPtr next) const {
  taxonomy->with([&](TaxonomyPtr& t) { t = std::move(next); });
}

bool AppState::is_login_allowed(std::string_view login) const {
  // The configuration is const and needs no lock; the run-time list is locked only when the login
  // isn't found there.
  if (config->is_login_allowed(login)) return true;
  return extra_logins->read([&](const std::vector<std::string>& logins) {
    return std::any_of(logins.begin(), logins.end(),
                       [&](const std::string& l) { return morvel_core::text::iequals_ascii(l, login); });
  });
}

void AppState::allow_login(std::string_view login) const {
  if (is_login_allowed(login)) return;
  extra_logins->with([&](std::vector<std::string>& logins) { logins.emplace_back(login); });
}

bool AppState::is_streaming(std::string_view track_id) const {
  const auto now = Clock::now();
  return streaming->with([&](const std::unordered_map<std::string, Clock::time_point>& m) {
    const auto it = m.find(std::string(track_id));
    // With a grace of 15 s, a request 14 s old counts and one exactly 15 s old doesn't. A time
    // stamped after `now` was taken gives a negative age, which counts too.
    return it != m.end() && now - it->second < stream_grace;
  });
}

bool AppState::request_tag_write(std::string track_id) const {
  return writer_tx->send(TagRequest{std::move(track_id), false, false});
}

void AppState::forget_tag_writes(std::string track_id) const { writer_tx->send(TagRequest{std::move(track_id), true, false}); }

void AppState::publish(events::Event event) const { events->send(std::move(event)); }

}  // namespace morvel::state
