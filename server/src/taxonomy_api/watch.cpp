// The taxonomy.toml watcher: reloads the file after a save and installs what changed.

#include <filesystem>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "async/queue.hpp"
#include "async/spawn.hpp"
#include "async/timers.hpp"
#include "morvel_core/log.hpp"
#include "state/app_state.hpp"
#include "taxonomy_api/editing.hpp"

namespace morvel::taxonomy_api {

namespace {

namespace tx = morvel_core::taxonomy;
namespace log = morvel_core::log;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Signals = async::Queue<std::monostate>;

void drain(Signals& signals) {
  while (signals.try_receive()) {
  }
}

bool file_missing(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// One reload: the file as it is now, installed when its content differs from the taxonomy in use.
boost::asio::awaitable<void> reload(const state::AppState& state, const fs::path& file) {
  const auto held = co_await edit_lock().acquire();
  TaxonomyPtr loaded;
  try {
    loaded = co_await async::blocking([&] { return tx::Taxonomy::load_or_seed(file.parent_path()); });
  } catch (const tx::TaxonomyError& e) {
    log::warn(k_component, "taxonomy.toml has an error; keeping the previous version", {{"error", e.what()}});
    state.publish(events::Event::config_error(e.what()));
    co_return;
  }
  if (same_content(*loaded, *state.tax())) co_return;
  {
    const auto permit = co_await state.tag_write->acquire();
    co_await install(state, loaded);
  }
  log::info(k_component, "taxonomy.toml reloaded");
  state.publish(events::Event::taxonomy_updated());
}

// Sleeps for `d`; false when the server began shutting down meanwhile.
boost::asio::awaitable<bool> pause(const state::AppState& state, std::chrono::milliseconds d) {
  co_await async::first_of(async::sleep_for(d), state.shutdown->wait());
  co_return !state.shutdown->is_set();
}

boost::asio::awaitable<void> run(state::AppState state, fs::path file, std::shared_ptr<Signals> signals) {
  for (;;) {
    auto first = co_await async::first_of(signals->receive(), state.shutdown->wait());
    if (!first.first || !*first.first) co_return;  // shut down, or the handle went
    if (!co_await pause(state, 400ms)) co_return;
    drain(*signals);
    if (file_missing(file)) {
      // An editor that deletes and writes the file anew: give it a moment before the starter
      // file takes the place of the user's text.
      if (!co_await pause(state, 1s)) co_return;
      drain(*signals);
    }
    try {
      co_await reload(state, file);
    } catch (const std::exception& e) {
      log::error(k_component, "taxonomy.toml reload failed", {{"error", e.what()}});
    }
  }
}

}  // namespace

struct WatchHandle::Impl {
  std::shared_ptr<Signals> signals;
  std::optional<morvel_core::watch::Watcher> watcher;
  ~Impl() {
    watcher.reset();  // no more signals
    signals->close();
  }
};

WatchHandle::WatchHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WatchHandle::WatchHandle(WatchHandle&&) noexcept = default;
WatchHandle& WatchHandle::operator=(WatchHandle&&) noexcept = default;
WatchHandle::~WatchHandle() = default;

boost::asio::awaitable<WatchHandle> watch(const state::AppState& state) {
  const fs::path file = state.tax()->file();
  auto impl = std::make_shared<WatchHandle::Impl>();
  impl->signals = std::make_shared<Signals>();
  impl->watcher.emplace(morvel_core::watch::watch_file(file, [signals = impl->signals] { signals->send({}); }));
  const auto ex = co_await boost::asio::this_coro::executor;
  async::spawn_task(ex, run(state, file, impl->signals), std::string(k_component));
  co_return WatchHandle(std::move(impl));
}

}  // namespace morvel::taxonomy_api
