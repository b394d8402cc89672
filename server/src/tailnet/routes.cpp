#include "tailnet/routes.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "auth/auth.hpp"
#include "http/api_error.hpp"
#include "morvel_core/os_error.hpp"
#include "state/app_state.hpp"
#include "tailnet/status_json.hpp"

namespace morvel::net {
namespace {

// By the connection, not the auth mode: with auth.mode = "none" a relayed request is still refused.
void require_local(const http::Request& req) {
  if (!auth::is_local(req)) {
    throw http::ApiError(403, "local_only", "Only Tavernel on the computer itself can see this.");
  }
}

// Writes the whole command; the descriptor is non-blocking, so a helper that stopped reading gives
// an error (EAGAIN) rather than a stuck request. 0 or the errno.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

boost::asio::awaitable<http::Response> status(http::Request& req) {
  require_local(req);
  const auto& state = req.state<state::AppState>();
  const auto [copy, helper_error] = state.net->with([](const Net& n) { return std::pair(n.status, n.helper_error); });
  co_return http::json(to_json(copy, helper_error));
}

boost::asio::awaitable<http::Response> logout(http::Request& req) {
  require_local(req);
  const auto& state = req.state<state::AppState>();
  std::uint64_t generation = 0;
  morvel_core::UniqueFd input = state.net->with([&](Net& n) {
    generation = n.generation;
    if (n.input) n.logout_begins(generation);
    return std::move(n.input);
  });
  if (!input) throw http::ApiError(409, "not_running", "The Tailscale connection isn't running.");
  const int err = write_all(input.get(), "logout\n");
  // The shutdown flag is read under the lock: the supervisor sets it before it removes the input.
  state.net->with([&](Net& n) {
    n.logged_out(generation, err == 0);
    n.put_back(generation, std::move(input), state.shutdown->is_set());
  });
  if (err != 0) throw http::ApiError(500, "net_error", morvel_core::os_error_text(err));
  co_return http::empty(202);
}

}  // namespace morvel::net
