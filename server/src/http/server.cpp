#include "http/server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/timers.hpp"
#include "http/server_impl.hpp"
#include "morvel_core/log.hpp"

namespace morvel::http {

namespace {

constexpr std::string_view k_component = "morvel::http";
constexpr auto k_first_retry = std::chrono::milliseconds(50);
constexpr auto k_last_retry = std::chrono::seconds(1);

// One accepted connection, or nullopt after a failure that leaves the listener usable. Out of
// descriptors, the waiting connection stays queued and the listener stays ready: waiting longer
// after each failure (up to 1 s), rather than trying again at once, keeps the loop from spinning.
asio::awaitable<std::optional<AcceptedSocket>> accept_one(Server::Impl& s, std::chrono::milliseconds& retry) {
  auto [ec, socket] = co_await s.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    if (retry != std::chrono::milliseconds(0)) {
      morvel_core::log::info(k_component, "accepting connections again");
      retry = std::chrono::milliseconds(0);
    }
    co_return std::move(socket);
  }
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  s.accept_failures.fetch_add(1, std::memory_order_relaxed);
  if (retry == std::chrono::milliseconds(0)) {
    morvel_core::log::warn(k_component, "accepting a connection failed; trying again shortly", {{"error", ec.message()}});
    retry = k_first_retry;
  } else {
    retry = std::min<std::chrono::milliseconds>(retry * 2, k_last_retry);
  }
  co_await async::sleep_for(retry);
  co_return std::nullopt;
}

void close_socket(Connection& c) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  c.stream.socket().close(ignored);
}

}  // namespace

// The socket is accepted on the listener's loop and moved onto a strand of a connection loop only
// here: what an accept's completion leaves behind (another thread may still be destroying it when
// the server goes) then never holds a strand of a connection loop, whose services the server's
// destructor ends.
void Server::Impl::start(AcceptedSocket accepted, async::Semaphore::Permit slot) {
  ConnectionSocket socket(asio::make_strand(connection_executor()));
  boost::system::error_code ec;
  const auto protocol = accepted.local_endpoint(ec).protocol();
  if (ec) return;  // the peer has gone already; the socket closes with `accepted`
  const auto fd = accepted.release(ec);
  if (ec) return;
  if (socket.assign(protocol, fd, ec); ec) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<Connection>(std::move(socket), std::move(slot));
  {
    std::lock_guard lock(mutex);
    if (stopping) return;  // the socket closes with `c`
    open.insert(c);
  }
  auto self = shared_from_this();
  asio::co_spawn(c->stream.get_executor(), run_session(self, c),
                 asio::bind_cancellation_slot(c->cancel.slot(), [self, c](std::exception_ptr) { self->finished(c); }));
}

void Server::Impl::finished(const std::shared_ptr<Connection>& c) {
  c->slot.reset();  // the next connection may be accepted
  bool now_drained = false;
  {
    std::lock_guard lock(mutex);
    open.erase(c);
    now_drained = stopping && open.empty();
  }
  if (now_drained) drained.set();
}

void Server::Impl::close_idle() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex);
    conns.assign(open.begin(), open.end());
  }
  for (const auto& c : conns) {
    c->closing = true;
    asio::post(c->stream.get_executor(), [c] {
      if (c->idle) close_socket(*c);
    });
  }
}

void Server::Impl::close_all() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex);
    conns.assign(open.begin(), open.end());
  }
  for (const auto& c : conns) {
    asio::post(c->stream.get_executor(), [c] {
      // A session cancelled before it began would end the process (Asio 1.81's co_spawn); one
      // that has not begun finds its socket closed instead.
      if (c->started) c->cancel.emit(asio::cancellation_type::terminal);
      close_socket(*c);
    });
  }
}

std::size_t default_max_connections() {
  constexpr std::size_t k_most = 1000;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return k_most;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  return std::clamp<std::size_t>(descriptors > 64 ? (descriptors - 64) / 2 : 0, 8, k_most);
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the cap follows whatever limit holds
}

// The connection threads, each running an event loop of its own.
struct Server::Loops {
  explicit Loops(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*contexts.back()));
    }
    for (auto& ctx : contexts) threads.emplace_back([&io = *ctx] { io.run(); });
  }
  std::vector<asio::io_context::executor_type> executors() const {
    std::vector<asio::io_context::executor_type> out;
    for (const auto& ctx : contexts) out.push_back(ctx->get_executor());
    return out;
  }
  // Stops the loops and joins their threads. A blocking-pool job that still runs would resume into
  // a destroyed loop: the loops are then left to the end of the process (the server only stops
  // when the process is about to end) rather than waited for.
  void stop() {
    guards.clear();
    for (auto& ctx : contexts) ctx->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    if (async::blocking_in_flight() != 0) {
      for (auto& ctx : contexts) static_cast<void>(ctx.release());
    }
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

Server::Server(asio::io_context::executor_type ex, Handler app, ServerOptions options)
    : loops_(options.threads > 0 ? std::make_unique<Loops>(options.threads) : nullptr),
      impl_(std::make_shared<Impl>(ex, loops_ ? loops_->executors() : std::vector<asio::io_context::executor_type>(),
                                   std::move(app), options)) {}

Server::~Server() {
  shutdown();
  impl_->close_all();
  if (loops_) loops_->stop();
}

void Server::listen(const asio::ip::tcp::endpoint& endpoint) {
  auto& a = impl_->acceptor;
  boost::system::error_code ec;
  if (!a.open(endpoint.protocol(), ec) && !a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec) &&
      !a.bind(endpoint, ec) && !a.listen(asio::socket_base::max_listen_connections, ec)) {
    return;
  }
  boost::system::error_code ignored;
  a.close(ignored);
  throw std::runtime_error(ec.message());  // the caller adds which address
}

asio::ip::tcp::endpoint Server::local_endpoint() const { return impl_->acceptor.local_endpoint(); }

std::size_t Server::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open.size();
}

std::size_t Server::accept_failures() const { return impl_->accept_failures.load(std::memory_order_relaxed); }

void Server::shutdown() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
  }
  s.stop_requested.set();
  s.close_idle();
  bool empty_now = false;
  {
    std::lock_guard lock(s.mutex);
    empty_now = s.open.empty();
  }
  if (empty_now) s.drained.set();
}

namespace {

asio::awaitable<bool> wait_drained(std::shared_ptr<Server::Impl> self, std::chrono::steady_clock::time_point until) {
  const auto done = co_await async::first_of(self->drained.wait(), async::sleep_until(until));
  if (done.first) co_return true;
  self->close_all();
  co_await async::with_timeout(self->drained.wait(), std::chrono::seconds(1));
  co_return false;
}

// A free connection slot, waiting (and saying so once) while every slot is taken; nullopt when
// the shutdown begins first.
asio::awaitable<std::optional<async::Semaphore::Permit>> free_slot(Server::Impl& s) {
  if (auto slot = s.slots.try_acquire()) co_return std::move(*slot);
  morvel_core::log::warn(k_component, "too many open connections; accepting again when one closes",
                         {{"limit", s.options.max_connections}});
  auto got = co_await async::first_of(s.slots.acquire(), s.stop_requested.wait());
  if (got.second) co_return std::nullopt;  // a slot granted meanwhile goes back with `got`
  co_return std::move(got.first);
}

// Accepts until the shutdown begins (on a strand: see async::first_of).
asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self) {
  std::chrono::milliseconds retry(0);
  while (!self->stop_requested.is_set()) {
    auto slot = co_await free_slot(*self);
    if (!slot) break;
    auto got = co_await async::first_of(accept_one(*self, retry), self->stop_requested.wait());
    if (got.first && *got.first) self->start(std::move(**got.first), std::move(*slot));
  }
}

// The parts run on strands of their own (see async::first_of); a cancellation of serve() is not
// passed on, since a part cancelled before it started would end the process in Asio 1.81.
auto not_cancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

}  // namespace

asio::awaitable<bool> Server::serve() {
  const auto self = impl_;
  if (!self->acceptor.is_open()) throw std::logic_error("Server::serve called before listen");
  co_await asio::co_spawn(asio::make_strand(self->ex), accept_loop(self), not_cancellable());
  const auto grace_ends = std::chrono::steady_clock::now() + self->options.shutdown_grace;
  boost::system::error_code ignored;
  self->acceptor.close(ignored);
  // Connections accepted while the shutdown began may have missed the idle sweep.
  self->close_idle();
  co_return co_await asio::co_spawn(asio::make_strand(self->ex), wait_drained(self, grace_ends), not_cancellable());
}

}  // namespace morvel::http
