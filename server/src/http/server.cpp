#include "http/server.hpp"

#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/timers.hpp"
#include "http/server_impl.hpp"
#include "morvel_core/log.hpp"

namespace morvel::http {

namespace {

constexpr std::string_view k_component = "morvel::http";

// One accepted connection, or nullopt after a failure that leaves the listener usable (such as
// running out of file descriptors: wait a little rather than spin).
asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_one(Server::Impl& s) {
  auto [ec, socket] =
      co_await s.acceptor.async_accept(asio::make_strand(s.ex), asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return std::move(socket);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  morvel_core::log::warn(k_component, "accepting a connection failed", {{"error", ec.message()}});
  co_await async::sleep_for(std::chrono::milliseconds(100));
  co_return std::nullopt;
}

void close_socket(Connection& c) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  c.stream.socket().close(ignored);
}

}  // namespace

void Server::Impl::start(asio::ip::tcp::socket socket) {
  auto c = std::make_shared<Connection>(std::move(socket));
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

Server::Server(asio::any_io_executor ex, Handler app, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(app), options)) {}

Server::~Server() {
  shutdown();
  impl_->close_all();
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

// Accepts until the shutdown begins (on a strand: see async::first_of).
asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self) {
  while (!self->stop_requested.is_set()) {
    auto got = co_await async::first_of(accept_one(*self), self->stop_requested.wait());
    if (got.first && *got.first) self->start(std::move(**got.first));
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
