// The connection registry: each connection from its start on its loop to its end, the places it
// holds (its loop, its slots) given back when it ends.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "http/server_impl.hpp"
#include "morvel_core/log.hpp"

namespace morvel::http {

bool Server::Impl::launch(const std::shared_ptr<Connection>& c) {
  {
    std::lock_guard lock(mutex);
    if (stopping) return false;  // the socket closes with `c`
    open.insert(c);
  }
  auto self = shared_from_this();
  asio::co_spawn(c->stream.get_executor(), run_session(self, c),
                 asio::bind_cancellation_slot(c->cancel.slot(), [self, c](std::exception_ptr) { self->finished(c); }));
  return true;
}

void Server::Impl::start(morvel_core::UniqueFd fd, const Listening& from, async::Semaphore::Permit slot,
                         std::optional<async::Semaphore::Permit> share) {
  auto place = loops.take();
  ConnectionSocket socket(asio::make_strand(place.executor()));
  boost::system::error_code ec;
  if (socket.assign(from.protocol, fd.get(), ec); ec) {
    // Its loop couldn't watch it (out of memory for its event set): the connection closes.
    accept_failures.fetch_add(1, std::memory_order_relaxed);
    morvel_core::log::warn("morvel::http", "a connection couldn't be taken on its loop; closed", {{"error", ec.message()}});
    return;
  }
  (void)fd.release();
  launch(std::make_shared<Connection>(std::move(socket), std::move(place), std::move(slot), std::move(share)));
}

void Server::Impl::finished(const std::shared_ptr<Connection>& c) {
  c->place.reset();
  c->slot.reset();  // the next connection may be accepted
  c->share_slot.reset();
  c->device_slot.reset();
  c->ended.set();
  bool now_drained = false;
  {
    std::lock_guard lock(mutex);
    open.erase(c);
    now_drained = stopping && open.empty();
  }
  connection_ended.notify_all();
  if (now_drained) drained.set();
}

std::size_t Server::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open.size();
}

std::size_t Server::accept_failures() const { return impl_->accept_failures.load(std::memory_order_relaxed); }

}  // namespace morvel::http
