#pragma once
// The supervisor of the tailnet helper morvel-net: finds it, runs it with a fresh relay secret,
// reads its status lines into the shared state, adds the tailnet owner's login the first time the
// node runs, restarts it after a growing pause whenever it exits, and stops it at shutdown.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/flag.hpp"
#include "tailnet/net.hpp"

namespace morvel::state {
struct AppState;
}

namespace morvel::net {

// MORVEL_NET_BIN when set (unchecked), else "morvel-net" beside the server's own executable when it
// is a regular file, else none.
std::optional<std::filesystem::path> helper();

// What the helper's relay may take of the server: the server's idle time for a connection (the relay
// drops its own connections well before) and the connections it may hold open at once (the rest of
// the server's cap stays free for callers on this computer).
struct UpstreamShare {
  std::chrono::milliseconds server_idle{75'000};
  std::size_t connections = 750;
  std::size_t per_device = 64;  // connections at once from one tailnet device
};

// The connections one tailnet device may hold at once: 64, or the last "per_peer=N" of the helper's
// limits text (MORVEL_NET_LIMITS in the server's environment, tests), which the helper gets too.
std::size_t per_device_from(const char* limits);

// The share of a server with this idle time and connection cap: a quarter of the connections (at
// least 16) are kept for callers on this computer.
UpstreamShare share_of(std::chrono::steady_clock::duration idle, std::size_t max_connections);

// The helper's MORVEL_NET_LIMITS: the share, then whatever the server's own environment set (which
// wins, for tests).
std::string limits_env(const UpstreamShare& share, const char* inherited);

// Where the helper relays to: `url`, the address the server actually listens on
// ("http://127.0.0.1:8686"), and, when not empty, the server's Unix socket for the helper, which it
// then connects to instead (passed in MORVEL_NET_SERVER_SOCKET, empty when there is none).
struct UpstreamAddress {
  std::string url;
  std::filesystem::path socket;
  // The server's Unix socket on which the helper hands plain-HTTP phone connections over (passed
  // in MORVEL_NET_HANDOFF_SOCKET, empty when there is none: it then relays them all).
  std::filesystem::path handoff;
};

// Starts the supervisor as a long-lived task. The flag is set when the task has ended (its helper
// stopped), which the server's shutdown waits for.
std::shared_ptr<async::Flag> spawn(const state::AppState& state, const boost::asio::any_io_executor& ex,
                                   UpstreamAddress upstream, UpstreamShare share = {});

// One helper run: returns after a shutdown; throws when the helper can't be started, its output
// can't be read, or it exits.
boost::asio::awaitable<void> run(const state::AppState& state, const std::filesystem::path& helper,
                                 const UpstreamAddress& upstream, const UpstreamShare& share = {});

// A freshly read status: logged, the owner allowed when needed, then stored.
boost::asio::awaitable<void> changed(const state::AppState& state, NetStatus status);
// Adds the login to auth.allowed_logins in config.toml, and to the logins allowed at run time
// even when the file can't be written.
boost::asio::awaitable<void> allow_owner(const state::AppState& state, std::string login);
// Replaces the current status (the input handle is left alone).
void set(const state::AppState& state, NetStatus status);

// 32 random bytes as 64 lowercase hex digits.
std::string new_secret();

}  // namespace morvel::net
