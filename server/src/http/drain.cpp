// The drain: a shutdown stops accepting and closes idle connections at once; what is still open
// when the grace has passed is closed.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "async/timers.hpp"
#include "http/server_impl.hpp"

namespace morvel::http {
namespace drain {
namespace {

// On the connection's strand.
void close_socket(Connection& c) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  c.stream.socket().close(ignored);
}

}  // namespace
}  // namespace drain

void Server::shutdown() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
  }
  s.stop_requested.set();
  // Each acceptor closes on its own strand, which ends its wait for a connection.
  for (const auto& l : {s.listening, s.local_listening}) {
    if (l) {
      asio::post(l->strand, [l] {
        boost::system::error_code ignored;
        l->acceptor.close(ignored);
      });
    }
  }
  s.close_idle();
  bool empty_now = false;
  {
    std::lock_guard lock(s.mutex);
    empty_now = s.open.empty();
  }
  if (empty_now) s.drained.set();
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
      if (c->idle) drain::close_socket(*c);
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
    asio::post(c->stream.get_executor(), [c] { force_close(*c); });
  }
}

void force_close(Connection& c) {
  // A session cancelled before it began would end the process (Asio 1.81's co_spawn); one that has
  // not begun finds its socket closed instead.
  if (c.started) c.cancel.emit(asio::cancellation_type::terminal);
  // Its places are given back before the peer can see the close (not when the session has wound
  // down): a peer that connects again at once finds them free.
  c.slot.reset();
  c.share_slot.reset();
  c.device_slot.reset();
  drain::close_socket(c);
}

asio::awaitable<bool> wait_drained(std::shared_ptr<Server::Impl> self, std::chrono::steady_clock::time_point until) {
  const auto done = co_await async::first_of(self->drained.wait(), async::sleep_until(until));
  if (done.first) co_return true;
  self->close_all();
  co_await async::with_timeout(self->drained.wait(), std::chrono::seconds(1));
  co_return false;
}

}  // namespace morvel::http
