#include "tailnet/supervisor.hpp"

#include <fcntl.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/blocking.hpp"
#include "async/process.hpp"
#include "async/spawn.hpp"
#include "async/timers.hpp"
#include "auth/header_text.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/config_edit.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"
#include "state/app_state.hpp"
#include "tailnet/pause.hpp"
#include "tailnet/status_json.hpp"

namespace morvel::net {
namespace {

namespace asio = boost::asio;
namespace log = morvel_core::log;
using namespace std::chrono_literals;

constexpr std::string_view k_component = "morvel::net";
// A status line is a few hundred bytes; anything longer than this is dropped unread.
constexpr std::size_t k_line_limit = 1024 * 1024;
constexpr std::string_view k_restart_text = "The Tailscale connection stopped; restarting it.";

std::string shortened(std::string_view text) {
  constexpr std::size_t keep = 200;
  return text.size() <= keep ? std::string(text) : std::string(text.substr(0, keep)) + "...";
}

asio::awaitable<void> take_line(const state::AppState& state, std::string_view line) {
  std::optional<NetStatus> status;
  try {
    status = parse_status(line);
  } catch (const std::exception& e) {
    log::debug(k_component, "morvel-net said something else", {{"line", shortened(line)}, {"error", e.what()}});
  }
  if (status) co_await changed(state, std::move(*status));
}

// Reads the helper's output line by line until it ends: nothing at its end, else the read error.
asio::awaitable<std::optional<std::string>> read_lines(const state::AppState& state,
                                                       asio::posix::stream_descriptor& out) {
  std::string pending;
  bool discarding = false;  // inside a line that went over the limit
  std::array<char, 8192> buf{};
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    pending.append(buf.data(), n);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!discarding) co_await take_line(state, line);
      discarding = false;
    }
    pending.erase(0, start);
    if (pending.size() > k_line_limit) {
      if (!discarding) {
        log::debug(k_component, "morvel-net said something too long to read",
                   {{"line", shortened(pending)}, {"bytes", pending.size()}});
      }
      discarding = true;
      pending.clear();
    }
    if (ec == asio::error::eof) {
      if (!pending.empty() && !discarding) {
        log::debug(k_component, "morvel-net's last line has no line end", {{"line", shortened(pending)}});
      }
      co_return std::nullopt;
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return ec.message();
  }
}

NetStatus stopped_status(std::string_view error) {
  NetStatus s;
  s.state = "stopped";
  s.error = std::string(error);
  return s;
}

// Sets the flag however the task ends.
struct SetsFlag {
  std::shared_ptr<async::Flag> flag;
  ~SetsFlag() { flag->set(); }
};

// Logs a helper run's end: at WARN when it differs from the end logged before (so a helper that
// keeps failing the same way is reported once, not every few seconds), else at DEBUG. Its own
// words, when its last status line had an error, were logged as they came (see changed).
void log_end(const state::AppState& state, const std::string& error, std::string& logged) {
  const auto reason = state.net->with([](Net& n) {
    if (n.error_run != n.generation) n.helper_error.reset();
    return n.helper_error;
  });
  const std::string key = reason.value_or("") + "\n" + error;
  const auto level = key == logged ? log::Level::debug : log::Level::warn;
  logged = key;
  log::write(k_component, level, "morvel-net", {{"error", error}});
}

asio::awaitable<void> supervise(state::AppState state, UpstreamAddress upstream, UpstreamShare share,
                                std::shared_ptr<async::Flag> ended) {
  const SetsFlag sets{std::move(ended)};
  const std::optional<std::filesystem::path> path = helper();
  if (!path) {
    log::warn(k_component, "morvel-net isn't next to morvel: phones can't reach Tavernel");
    NetStatus s;
    s.state = "unavailable";
    s.error = "morvel-net isn't installed next to morvel.";
    set(state, std::move(s));
    co_return;
  }
  std::chrono::seconds pause = k_first_pause;
  std::string logged;
  for (;;) {
    if (state.shutdown->is_set()) co_return;
    const auto started = std::chrono::steady_clock::now();
    try {
      co_await run(state, *path, upstream, share);
    } catch (const std::exception& e) {
      log_end(state, e.what(), logged);
    }
    if (state.shutdown->is_set()) co_return;
    // The run is over: a logout until the next one is told the connection isn't running, instead of
    // a write into a pipe nobody reads.
    state.net->with([](Net& n) { n.input.reset(); });
    set(state, stopped_status(k_restart_text));
    const PauseStep step = pause_after(pause, std::chrono::steady_clock::now() - started);
    // The pause ends early at shutdown, so that a server told to stop never waits it out.
    co_await async::first_of(async::sleep_for(step.sleep), state.shutdown->wait());
    pause = step.next;
  }
}

}  // namespace

std::optional<std::filesystem::path> helper() {
  if (const char* bin = std::getenv("MORVEL_NET_BIN")) return std::filesystem::path(bin);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto beside = self.parent_path() / "morvel-net";
  if (!std::filesystem::is_regular_file(beside, ec)) return std::nullopt;
  return beside;
}

std::string new_secret() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

void set(const state::AppState& state, NetStatus status) {
  state.net->with([&](Net& n) { n.status = std::move(status); });
}

UpstreamShare share_of(std::chrono::steady_clock::duration idle, std::size_t max_connections) {
  const std::size_t kept = std::max<std::size_t>(16, max_connections / 4);
  return {std::chrono::duration_cast<std::chrono::milliseconds>(idle),
          max_connections > kept ? max_connections - kept : 1};
}

std::size_t per_device_from(const char* limits) {
  std::size_t n = UpstreamShare{}.per_device;
  std::string_view text = limits ? limits : "";
  constexpr std::string_view key = "per_peer=";
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    if (at > 0 && text[at - 1] != ',' && text[at - 1] != ' ') continue;
    std::size_t value = 0;
    const auto start = text.data() + at + key.size();
    const auto [end, ec] = std::from_chars(start, text.data() + text.size(), value);
    if (ec == std::errc() && value > 0 && (end == text.data() + text.size() || *end == ',' || *end == ' ')) n = value;
  }
  return n;
}

std::string limits_env(const UpstreamShare& share, const char* inherited) {
  std::string text = fmt::format("server_idle_ms={},connections={},per_peer={}", share.server_idle.count(),
                                 share.connections, share.per_device);
  if (inherited && *inherited) text += std::string(",") + inherited;
  return text;
}

asio::awaitable<void> changed(const state::AppState& state, NetStatus status) {
  if (status.state == "running") {
    log::info(k_component, "on your tailnet",
              {{"name", status.name.value_or("?")}, {"login", status.login.value_or("?")}});
  } else if (status.state == "needs-login" && status.auth_url) {
    // The address signs this computer in to whoever opens it: kept out of the usual log.
    log::info(k_component, "Sign in to Tailscale so your phone can reach Tavernel");
    log::debug(k_component, "sign-in address", {{"auth_url", *status.auth_url}});
  }
  // What the helper says went wrong (no daemon, no right to listen, a logout that failed), once for
  // each reason. (Its own text: escaped so it can never start a log line of its own.)
  const bool fresh = state.net->with([&](Net& n) {
    const std::string said = status.error.value_or("");
    return std::exchange(n.logged_error, said) != said && !said.empty();
  });
  if (status.error) {
    log::write(k_component, fresh ? log::Level::warn : log::Level::debug, "morvel-net reports a problem",
               {{"reason", auth::log_safe(*status.error)}});
  }
  if (status.state == "running" && status.login && !state.is_login_allowed(*status.login)) {
    co_await allow_owner(state, *status.login);
  }
  state.net->with([&](Net& n) {
    n.sign_in_seen(status);
    n.helper_error = status.error;
    n.error_run = n.generation;
    n.status = std::move(status);
  });
}

asio::awaitable<void> allow_owner(const state::AppState& state, std::string login) {
  const std::filesystem::path file = state.config->file;
  try {
    co_await async::blocking([&] {
      morvel_core::config_edit::edit_file(file, [&](const std::optional<std::string>& current) {
        if (!current) throw std::runtime_error(morvel_core::text::path_text(file) + " doesn't exist");
        return std::optional<std::string>(
            morvel_core::config_edit::add_login(*current, login, file, morvel_core::config::home_dir()));
      });
    });
    log::info(k_component, "allowed your own Tailscale login", {{"login", login}});
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't save your login in config.toml", {{"login", login}, {"error", e.what()}});
  }
  state.allow_login(login);
}

asio::awaitable<void> run(const state::AppState& state, const std::filesystem::path& helper,
                          const UpstreamAddress& upstream, const UpstreamShare& share) {
  const std::filesystem::path dir = state.data_dir / "tailscale";
  co_await async::blocking([&] { std::filesystem::create_directories(dir); });
  // The secret is in place before the helper can relay anything.
  std::string secret = new_secret();
  auto run_ended = std::make_shared<async::Flag>();
  const std::uint64_t generation = state.net->with([&](Net& n) {
    n.secret = secret;
    n.run_ended = run_ended;
    n.logouts = 0;
    n.sign_in.reset();
    return ++n.generation;
  });
  // However the run ends, its secret ends with it: nothing may speak for a helper that is gone, and
  // every connection it handed over closes (an event stream included).
  struct ForgetsSecret {
    const state::AppState& state;
    std::uint64_t generation;
    std::shared_ptr<async::Flag> ended;
    ~ForgetsSecret() {
      state.net->with([&](Net& n) {
        if (n.generation == generation) {
          n.secret.clear();
          if (n.run_ended) n.run_ended->set();  // the flag a logout put in place
          n.run_ended.reset();
        }
      });
      ended->set();
    }
  } const forgets{state, generation, std::move(run_ended)};
  std::vector<std::string> env{"MORVEL_NET_SECRET=" + secret,
                               "MORVEL_NET_LIMITS=" + limits_env(share, std::getenv("MORVEL_NET_LIMITS"))};
  // Always set, so that a value in the server's own environment never stands in for a missing socket.
  env.push_back("MORVEL_NET_SERVER_SOCKET=" + upstream.socket.native());
  env.push_back("MORVEL_NET_HANDOFF_SOCKET=" + upstream.handoff.native());
  async::ProcessSpec spec{helper,
                          {"morvel-net", "--dir", dir.native(), "--hostname", state.config->tailscale.hostname,
                           "--upstream", upstream.url},
                          std::move(env),
                          async::Stdio::pipe,
                          async::Stdio::pipe,
                          async::Stdio::inherit};
  async::Process child = co_await async::Process::start(std::move(spec));
  log::info(k_component, "started morvel-net", {{"helper", morvel_core::text::path_text(helper)}});
  morvel_core::UniqueFd input = child.take_stdin();
  // A logout's write must never wait on a helper that stopped reading.
  ::fcntl(input.get(), F_SETFL, ::fcntl(input.get(), F_GETFL) | O_NONBLOCK);
  state.net->with([&](Net& n) {
    if (n.generation == generation) n.input = std::move(input);
  });

  const auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, child.take_stdout().release());
  const auto ended = co_await async::first_of(read_lines(state, out), state.shutdown->wait());
  if (!ended.second) {
    if (*ended.first) throw std::runtime_error(**ended.first);
    const auto exited = co_await async::first_of(child.wait(), state.shutdown->wait());
    if (exited.first) throw std::runtime_error("exited (" + exited.first->text() + ")");
  }
  // Shutdown: the end of its input tells the helper to close its node and exit; one that is still
  // running after 3 seconds is killed as `child` goes.
  state.net->with([&](Net& n) {
    if (n.generation == generation) n.input.reset();
  });
  co_await async::with_timeout(child.wait(), 3s);
}

std::shared_ptr<async::Flag> spawn(const state::AppState& state, const asio::any_io_executor& ex,
                                   UpstreamAddress upstream, UpstreamShare share) {
  auto ended = std::make_shared<async::Flag>();
  async::spawn_task(ex, supervise(state, std::move(upstream), share, ended), std::string(k_component));
  return ended;
}

}  // namespace morvel::net
