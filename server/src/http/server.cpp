// The server's life: its parts made, serve() running the accepting loops until the shutdown and
// the drain, and the destructor's stop.

#include "http/server.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/loops.hpp"
#include "http/server_impl.hpp"

namespace morvel::http {

Server::Server(asio::io_context::executor_type ex, Handler app, ServerOptions options)
    : loops_(options.threads > 0 ? std::make_unique<Loops>(options.threads) : nullptr),
      impl_(std::make_shared<Impl>(ex, loops_ ? loops_->executors() : std::vector<asio::io_context::executor_type>(),
                                   std::move(app), options)) {}

Server::~Server() {
  shutdown();
  impl_->close_all();
  if (loops_) {
    // An accepting loop that still runs (serve() has not ended yet) may be handing a connection to
    // a loop: it ends first.
    std::unique_lock lock(impl_->mutex);
    impl_->accepting_closed.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->accepting == 0; });
    // The connections, closed above, wind down on their loops, which must still run meanwhile.
    impl_->connection_ended.wait_for(lock, std::chrono::seconds(2),
                                     [&] { return impl_->open.empty() && impl_->run_watches == 0; });
  }
  if (loops_) loops_->stop();
  impl_->remove_local_file();
}

namespace {

// The parts run on strands of their own (see async::first_of); a cancellation of serve() is not
// passed on, since a part cancelled before it started would end the process in Asio 1.81.
auto not_cancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

}  // namespace

asio::awaitable<bool> Server::serve() {
  const auto self = impl_;
  if (!self->listening) throw std::logic_error("Server::serve called before listen");
  struct Accepting {
    std::shared_ptr<Listening> listening;
    async::Semaphore* share;
    std::size_t share_limit;
  };
  std::vector<Accepting> accepting{{self->listening, nullptr, 0}};
  if (self->local_listening) accepting.push_back({self->local_listening, &*self->local_slots, self->local_limit});
  // Counted from here, so that a shutdown begun meanwhile waits for them (or they never start, and
  // the shutdown has closed the acceptors).
  bool started = false;
  {
    std::lock_guard lock(self->mutex);
    if (!self->stopping) {
      started = true;
      self->accepting = accepting.size();
    }
  }
  const auto accepting_ended = std::make_shared<async::Flag>();
  if (!started) {
    accepting_ended->set();
  } else {
    for (auto& a : accepting) {
      auto strand = a.listening->strand;
      asio::co_spawn(strand, accept_loop(self, std::move(a.listening), a.share, a.share_limit),
                     [self, accepting_ended](std::exception_ptr) {
                       bool last = false;
                       {
                         std::lock_guard lock(self->mutex);
                         last = --self->accepting == 0;
                       }
                       self->accepting_closed.notify_all();
                       if (last) accepting_ended->set();
                     });
    }
  }
  std::shared_ptr<async::Flag> handoff_ended;
  if (self->handoff_acceptor.is_open()) {
    handoff_ended = std::make_shared<async::Flag>();
    asio::co_spawn(asio::make_strand(self->ex), handoff_loop(self),
                   [handoff_ended](std::exception_ptr) { handoff_ended->set(); });
  }
  co_await accepting_ended->wait();
  if (handoff_ended) co_await handoff_ended->wait();
  const auto grace_ends = std::chrono::steady_clock::now() + self->options.shutdown_grace;
  boost::system::error_code ignored;
  self->handoff_acceptor.close(ignored);
  self->remove_local_file();
  // Connections accepted while the shutdown began may have missed the idle sweep.
  self->close_idle();
  co_return co_await asio::co_spawn(asio::make_strand(self->ex), wait_drained(self, grace_ends), not_cancellable());
}

}  // namespace morvel::http
