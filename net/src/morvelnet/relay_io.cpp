#include "morvelnet/relay_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvelnet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<bool> UpstreamConn::connect(const Upstream& where, std::chrono::milliseconds limit) {
  drop();
  stream.emplace(co_await asio::this_coro::executor);
  stream->expires_after(limit);
  auto [ec, ep] = co_await stream->async_connect(where.endpoints, use_tuple);
  if (ec) {
    stream.reset();
    co_return false;
  }
  error_code ignored;
  stream->socket().set_option(tcp::no_delay(true), ignored);
  co_return true;
}

bool UpstreamConn::fit_for_reuse(std::chrono::milliseconds idle) {
  if (!stream || !stream->socket().is_open()) return false;
  if (std::chrono::steady_clock::now() - last_used >= idle) return false;
  // Between requests the server sends nothing: anything readable is its close (or a reset).
  pollfd p{stream->socket().native_handle(), POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  return n == 0;
}

void UpstreamConn::drop() {
  if (stream) {
    error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->close();
  }
  stream.reset();
  buffer.clear();
  buffer.shrink_to_fit();
  reused = false;
}

void UpstreamConn::abort() {
  if (!stream) return;
  error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->socket().close(ignored);
}

CallerWatch::CallerWatch(tcp::socket& caller, UpstreamConn& up) : active_(std::make_shared<bool>(true)) {
  caller.async_wait(tcp::socket::wait_read, [active = active_, &caller, &up](const error_code& ec) {
    if (!*active || ec == asio::error::operation_aborted) return;
    if (ec) {
      up.abort();  // a reset connection reports itself as an error of the wait
      return;
    }
    char c;
    const ssize_t n = ::recv(caller.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
    up.abort();
  });
  caller_ = &caller;
}

CallerWatch::~CallerWatch() {
  *active_ = false;
  error_code ignored;
  caller_->cancel(ignored);
}

asio::awaitable<Waited> readable_within(tcp::socket& socket, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  // The timer's handler may already be queued when the wait ends: it acts only while still awaited.
  auto waiting = std::make_shared<bool>(true);
  auto fired = std::make_shared<bool>(false);
  timer.async_wait([&socket, waiting, fired](const error_code& ec) {
    if (ec || !*waiting) return;
    *fired = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
  *waiting = false;
  timer.cancel();
  if (*fired) co_return Waited::timed_out;
  co_return ec ? Waited::failed : Waited::readable;
}

}  // namespace morvelnet
