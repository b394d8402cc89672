#include "morvelnet/relay_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvelnet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using generic = asio::generic::stream_protocol;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A kept connection used this recently is not polled before reuse: the server closes only idle
// ones, and a request sent as it closed one never reached it and goes again on a fresh one.
constexpr auto k_recently = std::chrono::seconds(1);
constexpr int k_pipe_size = 1 << 20;

// Connects a non-blocking socket to a Unix socket. A full backlog makes connect(2) fail with
// EAGAIN there (not EINPROGRESS, which the asynchronous connect would wait out): tried again every
// few milliseconds until it goes through or abort() closes the socket.
asio::awaitable<error_code> connect_local(generic::socket& s, const std::string& path) {
  const generic::endpoint endpoint{asio::local::stream_protocol::endpoint(path)};
  error_code ec;
  s.open(endpoint.protocol(), ec);
  if (ec) co_return ec;
  s.non_blocking(true, ec);
  asio::steady_timer pause(s.get_executor());
  while (!ec) {
    if (::connect(s.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return ec;
    if (errno != EAGAIN && errno != EINTR) co_return error_code(errno, boost::system::system_category());
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(use_tuple);
    if (!s.is_open()) ec = asio::error::operation_aborted;
  }
  co_return ec;
}

}  // namespace

asio::awaitable<bool> UpstreamConn::connect(const Upstream& where) {
  drop();
  const auto ex = co_await asio::this_coro::executor;
  if (!where.socket.empty()) {
    stream.emplace(ex);
    const error_code ec = co_await connect_local(*stream, where.socket);
    if (!ec && stream->is_open()) co_return true;
    stream.reset();
    co_return false;
  }
  for (const auto& endpoint : where.endpoints) {
    stream.emplace(ex);
    error_code ec;
    const generic::endpoint target(endpoint);
    stream->open(target.protocol(), ec);
    if (!ec) std::tie(ec) = co_await stream->async_connect(target, use_tuple);
    if (!ec && stream->is_open()) {
      error_code ignored;
      stream->set_option(tcp::no_delay(true), ignored);
      stream->non_blocking(true, ignored);
      co_return true;
    }
    const bool gave_up = !stream->is_open() || ec == asio::error::operation_aborted;
    stream.reset();
    if (gave_up) co_return false;  // the time limit closed it
  }
  co_return false;
}

bool UpstreamConn::fit_for_reuse(std::chrono::milliseconds idle) {
  if (!stream || !stream->is_open() || buffer.size() > 0) return false;
  const auto since = Clock::now() - last_used;
  if (since >= idle) return false;
  if (since < k_recently) return true;
  // Between requests the server sends nothing: anything readable is its close (or a reset).
  pollfd p{stream->native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void UpstreamConn::drop() {
  abort();
  stream.reset();
  buffer.clear();
  buffer.shrink_to_fit();
  reused = false;
}

void UpstreamConn::abort() {
  if (!stream) return;
  error_code ignored;
  stream->shutdown(asio::socket_base::shutdown_both, ignored);
  stream->close(ignored);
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

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds period,
                   std::function<void(Step)> on_expiry)
    : timer_(ex), period_(std::max(period, std::chrono::milliseconds(1))), on_expiry_(std::move(on_expiry)),
      alive_(std::make_shared<bool>(true)) {}

Deadline::~Deadline() {
  *alive_ = false;
  timer_.cancel();
}

void Deadline::set(Step step, std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  step_ = step;
  at_ = now + limit;
  expired_ = false;
  // The timer always wakes within a period from now, so a limit of at least a period set later
  // finds it early enough already.
  if (!running_ || at_ < timer_at_) start(std::min(at_, now + period_));
}

void Deadline::start(Clock::time_point when) {
  timer_at_ = when;
  running_ = true;
  const unsigned generation = ++generation_;
  timer_.expires_at(when);
  // A handler already queued when the timer was moved, or when the connection ended, does nothing.
  timer_.async_wait([this, alive = alive_, generation](const error_code& ec) {
    if (!*alive || generation != generation_ || ec) return;
    woke();
  });
}

void Deadline::woke() {
  running_ = false;
  if (step_ == Step::none) return;
  const auto now = Clock::now();
  if (now < at_) {
    start(std::min(at_, now + period_));
    return;
  }
  const Step step = step_;
  step_ = Step::none;
  expired_ = true;
  on_expiry_(step);
}

bool Pipe::open() {
  if (r_) return true;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  r_.reset(fds[0]);
  w_.reset(fds[1]);
  (void)::fcntl(w_.get(), F_SETPIPE_SZ, k_pipe_size);  // the system's limit may keep it smaller
  const int size = ::fcntl(w_.get(), F_GETPIPE_SZ);
  room_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
  return true;
}

void Pipe::close() {
  r_.reset();
  w_.reset();
  room_ = 0;
}

asio::awaitable<bool> splice_body(generic::socket& from, tcp::socket& to, Pipe& pipe, std::uint64_t length,
                                  Deadline& deadline, std::chrono::milliseconds read_limit,
                                  std::chrono::milliseconds write_limit) {
  constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  constexpr std::uint64_t k_turn = 8 << 20;  // then other connections of this loop get their turn
  std::uint64_t left = length;
  std::size_t in_pipe = 0;
  std::uint64_t since_turn = 0;
  while (left > 0 || in_pipe > 0) {
    bool moved = false;
    if (left > 0 && in_pipe < pipe.room()) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, pipe.room() - in_pipe));
      const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, want, flags);
      if (n == 0) co_return false;  // the server's connection ended before the body did
      if (n < 0 && errno != EAGAIN && errno != EINTR) co_return false;
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        in_pipe += static_cast<std::size_t>(n);
        moved = true;
      }
    }
    if (in_pipe > 0) {
      const ssize_t n = ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, in_pipe, flags);
      if (n < 0 && errno != EAGAIN && errno != EINTR) co_return false;
      if (n > 0) {
        in_pipe -= static_cast<std::size_t>(n);
        since_turn += static_cast<std::uint64_t>(n);
        moved = true;
      }
    }
    if (since_turn >= k_turn) {
      since_turn = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    if (moved) continue;
    error_code ec;
    if (in_pipe > 0) {
      deadline.set(Step::caller, write_limit);
      std::tie(ec) = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
    } else {
      deadline.set(Step::upstream, read_limit);
      std::tie(ec) = co_await from.async_wait(asio::socket_base::wait_read, use_tuple);
    }
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace morvelnet
