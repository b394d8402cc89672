// serve: the start-up steps in their order, then HTTP until the shutdown signal, then a shutdown
// that waits at most 3 seconds for open connections.

#include "serve.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/router.hpp"
#include "async/blocking.hpp"
#include "async/cores.hpp"
#include "async/spawn.hpp"
#include "async/timers.hpp"
#include "auth/handoff.hpp"
#include "http/server.hpp"
#include "jobs/registry.hpp"
#include "load_taxonomy.hpp"
#include "morvel_core/art_copies.hpp"
#include "morvel_core/curation.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/leftovers.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/watch.hpp"
#include "owed_work.hpp"
#include "rekordbox_api/rekordbox_api.hpp"
#include "scan_worker/scan_worker.hpp"
#include "state/app_state.hpp"
#include "tailnet/relay_socket.hpp"
#include "tailnet/supervisor.hpp"
#include "taxonomy_api/taxonomy_api.hpp"
#include "unix_now.hpp"
#include "upkeep/upkeep.hpp"
#include "writer/writer.hpp"

namespace morvel {
namespace {

namespace asio = boost::asio;
namespace config = morvel_core::config;
namespace db = morvel_core::db;
namespace log = morvel_core::log;
using morvel_core::text::path_text;

constexpr std::string_view k_component = "morvel";

asio::awaitable<db::Connection> open_database(const std::filesystem::path& path) {
  try {
    co_return co_await async::blocking([&] { return db::open(path.string()); });
  } catch (...) {
    std::throw_with_nested(std::runtime_error("opening " + path_text(path)));
  }
}

// ["aiff", "aif"]
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

void report_ffmpeg(const transcode::Transcoder& t) {
  if (t.ffmpeg() && !t.transcode_extensions().empty()) {
    log::info(k_component, "ffmpeg found: converting these formats for streaming",
              {{"formats", quoted_list(t.transcode_extensions())}, {"ffmpeg", path_text(*t.ffmpeg())}});
  } else {
    log::warn(k_component, "ffmpeg not found: AIFF will only play in Safari");
  }
}

std::optional<morvel_core::watch::Watcher> watch_folders(const state::AppState& state) {
  if (!state.config->scan.watch) return std::nullopt;
  std::vector<morvel_core::watch::WatchedFolder> folders;
  for (const auto& f : state.config->folders) folders.push_back({f.path, f.name});
  auto scan = state.scan_tx;
  return morvel_core::watch::watch_folders(folders, [scan](const std::string& name) { scan->send(name); });
}

asio::ip::tcp::endpoint endpoint_of(const config::SocketAddress& bind) {
  return {asio::ip::make_address(bind.ip), bind.port};
}

std::string address_text(const asio::ip::tcp::endpoint& ep) {
  return config::SocketAddress{ep.address().to_string(), ep.port(), ep.address().is_v6()}.to_string();
}

// The tailnet helper's Unix sockets: the one it relays requests over (it costs the kernel far less
// per request than loopback TCP; at most the helper's share of the connections), and the one it
// hands plain-HTTP phone connections over on (only beside the first, whose share they count
// against). An empty path for each that couldn't be made: the helper then relays over TCP, or
// relays every connection.
asio::awaitable<std::pair<std::filesystem::path, std::filesystem::path>> listen_for_helper(
    http::Server& server, const state::AppState& state, const std::filesystem::path& data_dir, std::size_t share) {
  std::pair<std::filesystem::path, std::filesystem::path> paths;
  try {
    const auto relay = co_await async::blocking([&] { return net::prepare_relay_socket(data_dir); });
    server.listen_local(relay, share);
    paths.first = relay;
  } catch (const std::exception& e) {
    log::warn(k_component, "no Unix socket for morvel-net; it relays over TCP", {{"error", e.what()}});
  }
  if (paths.first.empty()) co_return paths;
  try {
    const auto handoff = co_await async::blocking([&] { return net::prepare_relay_socket(data_dir, "handoff.sock"); });
    server.listen_handoff(handoff, auth::handoff_check(state));
    paths.second = handoff;
  } catch (const std::exception& e) {
    log::warn(k_component, "no handoff socket for morvel-net; it relays every connection", {{"error", e.what()}});
  }
  co_return paths;
}

// The graceful shutdown's trigger: the signal, the log line, the flag, then the server's own stop.
asio::awaitable<void> shutdown_trigger(std::shared_ptr<http::Server> server, std::shared_ptr<async::Flag> shutdown,
                                       std::shared_ptr<async::TerminationSignals> signals) {
  co_await shutdown_signal(std::move(signals));
  // A second signal changes nothing (the watch above is gone, which would let it end the process).
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  log::info(k_component, "shutting down");
  shutdown->set();
  server->shutdown();
}

// Closes the event channel when serve ends, however it ends, so that the tasks that listen to it
// (the Rekordbox exporter) end too, once the work they are doing is done.
struct ClosesEvents {
  std::shared_ptr<async::Broadcast<events::Event>> events;
  ~ClosesEvents() { events->close(); }
};

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<const config::Config> cfg, std::filesystem::path data_dir,
                            std::shared_ptr<async::TerminationSignals> signals,
                            std::function<void(const asio::ip::tcp::endpoint&)> on_listening) {
  const auto ex = co_await asio::this_coro::executor;

  // 1-2: the database, created and migrated when needed.
  const std::filesystem::path db_path = data_dir / "morvel.db";
  db::Connection conn = co_await open_database(db_path);
  // Commits made under the database mutex leave copying the log into the file to a thread of its
  // own; without one they do it themselves.
  std::unique_ptr<db::Checkpointer> checkpointer = co_await async::blocking([&] {
    try {
      return std::make_unique<db::Checkpointer>(db_path.string());
    } catch (const std::exception& e) {
      log::warn(k_component, "no background checkpoints; commits copy the log themselves", {{"error", e.what()}});
      return std::unique_ptr<db::Checkpointer>();
    }
  });
  if (checkpointer) db::leave_checkpoints_to_background(conn);
  log::info(k_component, "starting", {{"config", path_text(cfg->file)}, {"db", path_text(db_path)}});
  // 3
  if (cfg->auth.mode == config::AuthMode::none) {
    log::warn(k_component, "auth.mode = \"none\": anyone who can reach the port can use Tavernel. Dev only.");
  }
  // 4-6: the taxonomy (tracks moved off retired codes), then the work the last stop left owed:
  // deletes still in their window are put back; disposals, retag jobs and tag writes are planned
  // here and taken up below.
  auto [taxonomy, owed] = co_await async::blocking([&] {
    auto tax = load_taxonomy(*cfg, conn);
    log::info(k_component, "taxonomy loaded",
              {{"taxonomy", path_text(tax->file())}, {"genres", tax->genres().size()}});
    // Each owed row is read on its own; one that can't be read is set aside.
    auto plan = morvel_core::curation::plan_owed_work(
        conn, {unix_now(), state::keep_tag_delay_for(cfg->delete_.undo_seconds).count(),
               std::chrono::seconds(jobs::Registry::k_default_keep).count()});
    // Keeps and undos cut off between their file step and their record are put right from what is on disk.
    const auto recovered = morvel_core::curation::recover_transfers(conn, *cfg, *tax, unix_now());
    if (recovered.finished + recovered.taken_back > 0) {
      log::info(k_component, "put right keeps and undos interrupted by the last stop",
                {{"finished", recovered.finished}, {"taken_back", recovered.taken_back}});
    }
    // Then the temporary files of other writes the last stop cut off.
    if (const auto removed = morvel_core::leftovers::remove_leftovers(conn, cfg->dir(), data_dir); removed > 0) {
      log::info(k_component, "removed temporary files left by writes interrupted by the last stop",
                {{"removed", removed}});
    }
    if (const auto removed = morvel_core::art_copies::remove_orphan_art(conn, data_dir / "art"); removed > 0) {
      log::info(k_component, "removed the cover copies of tracks no longer kept", {{"removed", removed}});
    }
    return std::pair(std::move(tax), std::move(plan));
  });
  if (owed.put_back > 0) {
    log::info(k_component, "restored tracks whose delete hadn't happened before shutdown",
              {{"restored", owed.put_back}});
  }
  // 7-8: the shared state; the queues' receiving ends go to their workers.
  auto created = state::AppState::make(cfg, std::move(conn), data_dir, std::move(taxonomy));
  const state::AppState state = std::move(created.state);
  report_ffmpeg(*state.transcoder);
  // 9-12: the scan worker, the tag writer, the Rekordbox exporter (when auto_export is on) and the
  // taxonomy.toml watcher.
  const ClosesEvents closes_events{state.events};
  scan_worker::spawn(ex, state, std::move(created.scan_rx));
  writer::spawn(ex, state, std::move(created.writer_rx));
  co_await take_up_owed_work(state, ex, std::move(owed));
  rekordbox_api::spawn(state, ex);
  upkeep::spawn(ex, state);
  taxonomy_api::WatchHandle taxonomy_watcher = co_await taxonomy_api::watch(state);
  // 13
  std::optional<morvel_core::watch::Watcher> folder_watcher = watch_folders(state);

  // 14-15: connections run on strands over the runtime's io_context itself.
  const auto* io = ex.target<asio::io_context::executor_type>();
  if (io == nullptr) throw std::logic_error("serve must run on an io_context");
  http::raise_descriptor_limit();
  http::ServerOptions options;
  // One loop per processor this process may use: more would only take turns on them.
  options.threads = std::max(2u, async::usable_cores());
  // Tests shorten the idle time of a connection, and the time a read or write may take, to see what
  // happens after them (milliseconds).
  if (const char* idle = std::getenv("MORVEL_HTTP_IDLE_MS"); idle && std::atoi(idle) > 0) {
    options.idle_timeout = std::chrono::milliseconds(std::atoi(idle));
  }
  if (const char* io = std::getenv("MORVEL_HTTP_IO_MS"); io && std::atoi(io) > 0) {
    options.io_timeout = std::chrono::milliseconds(std::atoi(io));
  }
  // ... and the connections the server keeps open (MORVEL_HTTP_MAX_CONNECTIONS, at most the default).
  if (const char* most = std::getenv("MORVEL_HTTP_MAX_CONNECTIONS"); most && std::atoi(most) > 0) {
    options.max_connections = std::min<std::size_t>(options.max_connections, static_cast<std::size_t>(std::atoi(most)));
  }
  options.handoff_per_device = net::per_device_from(std::getenv("MORVEL_NET_LIMITS"));
  auto server = std::make_shared<http::Server>(*io, app(state), options);
  try {
    server->listen(endpoint_of(cfg->bind));
  } catch (...) {
    std::throw_with_nested(std::runtime_error("can't listen on " + cfg->bind.to_string()));
  }
  const auto bound = server->local_endpoint();
  log::info(k_component, fmt::format("listening on http://{}", address_text(bound)));
  if (on_listening) on_listening(bound);
  // 16: the tailnet helper relays to the address actually bound, or to a Unix socket of its own.
  // The helper may hold only part of the server's connections: the rest stay free for callers on
  // this computer (the app, a browser), however many phone connections it relays.
  auto share = net::share_of(options.idle_timeout, options.max_connections);
  share.per_device = options.handoff_per_device;
  auto sockets = co_await listen_for_helper(*server, state, data_dir, share.connections);
  const auto net_ended = net::spawn(
      state, ex, net::UpstreamAddress{"http://" + address_text(bound), std::move(sockets.first), std::move(sockets.second)},
      share);

  // 17-19: the trigger sets the shutdown flag, which ends every event stream, and stops the
  // server, which waits for open requests no longer than 3 seconds.
  async::spawn_task(ex, shutdown_trigger(server, state.shutdown, std::move(signals)), "morvel");
  const bool drained = co_await server->serve();
  if (!drained) log::info(k_component, "stopped without waiting for open connections");
  // The helper gets its 3 seconds to close its node (counted from the shutdown, like the drain).
  // (Polled: a race of two waits needs a strand, and this coroutine runs on the bare runtime.)
  for (int i = 0; i < 320 && !net_ended->is_set(); ++i) co_await async::sleep_for(std::chrono::milliseconds(10));
  // 20: watching stops with the handles, and the event channel closes.
  folder_watcher.reset();
}

}  // namespace morvel
