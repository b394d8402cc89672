#include "http/server.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/timers.hpp"
#include "http/server_impl.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"

namespace morvel::http {

namespace {

constexpr std::string_view k_component = "morvel::http";
constexpr auto k_first_retry = std::chrono::milliseconds(50);
constexpr auto k_last_retry = std::chrono::seconds(1);

// One accepted connection, or nullopt after a failure that leaves the listener usable. Out of
// descriptors, the waiting connection stays queued and the listener stays ready: waiting longer
// after each failure (up to 1 s), rather than trying again at once, keeps the loop from spinning.
asio::awaitable<std::optional<AcceptedSocket>> accept_one(Server::Impl& s, Acceptor& acceptor,
                                                          std::chrono::milliseconds& retry) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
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

// On the connection's strand.
void close_socket(Connection& c) {
  boost::system::error_code ignored;
  c.stream.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  c.stream.socket().close(ignored);
}

}  // namespace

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
    morvel_core::log::warn(k_component, "a connection couldn't be taken on its loop; closed", {{"error", ec.message()}});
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
  close_socket(c);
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

// Loops left to the end of the process stay reachable from here, so that the leak checker at exit
// doesn't take them (and the connections they still hold) for a leak. Never destroyed.
namespace {
std::vector<std::unique_ptr<asio::io_context>>& kept_to_exit() {
  static auto* const kept = std::make_unique<std::vector<std::unique_ptr<asio::io_context>>>().release();
  return *kept;
}
std::mutex kept_to_exit_mutex;
}  // namespace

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
      const std::lock_guard lock(kept_to_exit_mutex);
      for (auto& ctx : contexts) kept_to_exit().push_back(std::move(ctx));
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
  if (loops_) {
    // An accepting loop that still runs (serve() has not ended yet) may be handing a connection to
    // a loop: it ends first.
    std::unique_lock lock(impl_->mutex);
    impl_->accepting_closed.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->accepting == 0; });
  }
  if (loops_) loops_->stop();
  impl_->remove_local_file();
}

void Server::listen(const asio::ip::tcp::endpoint& endpoint) {
  if (impl_->listening) throw std::logic_error("Server::listen called twice");
  const Protocol::endpoint ep(endpoint);
  auto l = std::make_shared<Listening>(impl_->ex, ep.protocol());
  auto& a = l->acceptor;
  boost::system::error_code ec;
  if (!a.open(ep.protocol(), ec) && !a.set_option(asio::socket_base::reuse_address(true), ec) && !a.bind(ep, ec) &&
      !a.listen(asio::socket_base::max_listen_connections, ec) && !a.non_blocking(true, ec)) {
    const auto at = a.local_endpoint(ec);
    if (!ec) {
      impl_->bound = tcp_endpoint_of(at).value_or(asio::ip::tcp::endpoint());
      impl_->listening = std::move(l);
      return;
    }
  }
  boost::system::error_code ignored;
  a.close(ignored);
  throw std::runtime_error(ec.message());  // the caller adds which address
}

namespace {

// Listens on a Unix socket at `path`, noting the file in `noted` (removed when accepting ends);
// throws naming the path.
void listen_private(Server::Impl& s, Acceptor& a, const std::filesystem::path& path, std::filesystem::path& noted) {
  boost::system::error_code ec;
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) ec = asio::error::name_too_long;
  if (!ec && !a.open(Protocol(AF_UNIX, 0), ec) &&
      !a.bind(Protocol::endpoint(asio::local::stream_protocol::endpoint(path.native())), ec)) {
    // The file, made by bind, is ours to remove from now on. Nobody can connect before listen, by
    // when it is closed to other users (as its folder is).
    {
      std::lock_guard lock(s.mutex);
      noted = path;
    }
    if (::chmod(path.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) a.non_blocking(true, ec);
  }
  if (!ec) return;
  boost::system::error_code ignored;
  a.close(ignored);
  s.remove_local_file();
  throw std::runtime_error(morvel_core::text::path_text(path) + ": " + ec.message());
}

}  // namespace

void Server::listen_local(const std::filesystem::path& path, std::size_t max_connections) {
  auto& s = *impl_;
  if (s.local_listening) throw std::logic_error("Server::listen_local called twice");
  auto l = std::make_shared<Listening>(s.ex, Protocol(AF_UNIX, 0));
  listen_private(s, l->acceptor, path, s.local_path);
  s.local_listening = std::move(l);
  s.local_limit = std::max<std::size_t>(max_connections, 1);
  s.local_slots.emplace(s.local_limit);
}

void Server::listen_handoff(const std::filesystem::path& path, HandoffCheck check) {
  auto& s = *impl_;
  if (s.handoff_acceptor.is_open()) throw std::logic_error("Server::listen_handoff called twice");
  if (!s.local_listening) throw std::logic_error("Server::listen_handoff called before listen_local");
  listen_private(s, s.handoff_acceptor, path, s.handoff_path);
  s.handoff_check = std::move(check);
}

void Server::Impl::remove_local_file() {
  std::filesystem::path paths[2];
  {
    std::lock_guard lock(mutex);
    paths[0].swap(local_path);
    paths[1].swap(handoff_path);
  }
  for (const auto& path : paths) {
    if (!path.empty()) ::unlink(path.c_str());
  }
}

asio::ip::tcp::endpoint Server::local_endpoint() const { return impl_->bound; }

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

namespace {

asio::awaitable<bool> wait_drained(std::shared_ptr<Server::Impl> self, std::chrono::steady_clock::time_point until) {
  const auto done = co_await async::first_of(self->drained.wait(), async::sleep_until(until));
  if (done.first) co_return true;
  self->close_all();
  co_await async::with_timeout(self->drained.wait(), std::chrono::seconds(1));
  co_return false;
}

// A slot of `slots`: at once when one is free, else once one is given back (saying so once while
// every one is taken, `said` telling whether it was); nullopt when the shutdown begins first.
asio::awaitable<std::optional<async::Semaphore::Permit>> free_slot(Server::Impl& s, async::Semaphore& slots, bool& said,
                                                                   std::string_view full, std::size_t limit) {
  if (auto slot = slots.try_acquire()) co_return std::move(*slot);
  if (!std::exchange(said, true)) morvel_core::log::warn(k_component, full, {{"limit", limit}});
  auto got = co_await async::first_of(slots.acquire(), s.stop_requested.wait());
  if (got.second) co_return std::nullopt;  // a slot granted meanwhile goes back with `got`
  co_return std::move(got.first);
}

// Accepts from `l` until the shutdown begins (on its strand) and starts each connection on the loop
// whose turn it is (listener.hpp). What is queued is taken without waiting; the wait is Asio's, which
// re-arms the socket's watch each time, so it also sees a connection queued just before it began.
// A listener with a share of its own (the Unix socket) takes a slot of it before one of the
// server's.
//
// It accepts only while slots are free, but takes them only once it has a connection: a slot held
// while nobody connects would be one that a handed-over connection, which counts against the same
// share and cap, could never have. When a handover took the last slot meanwhile, the accepted
// connection waits for the next.
asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> self, std::shared_ptr<Listening> l,
                                  async::Semaphore* share, std::size_t share_limit) {
  constexpr std::string_view share_full =
      "the tailnet helper holds all the connections it may; accepting its next when one closes";
  constexpr std::string_view server_full = "too many open connections; accepting again when one closes";
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  bool share_said = false;
  bool server_said = false;
  bool failing = false;
  const auto share_slot = [&]() { return free_slot(*self, *share, share_said, share_full, share_limit); };
  const auto server_slot = [&]() {
    return free_slot(*self, self->slots, server_said, server_full, self->options.max_connections);
  };
  auto& acceptor = l->acceptor;
  const auto stopped = [&] { return self->stop_requested.is_set() || !acceptor.is_open(); };
  std::chrono::milliseconds retry(0);
  while (!stopped()) {
    // (Waited for and dropped: the slot is only known to be free.)
    if (share && share->available() == 0 && !co_await share_slot()) break;
    if (self->slots.available() == 0 && !co_await server_slot()) break;
    if (stopped()) break;
    Accepted got = accept_queued(acceptor);
    if (got.error == EAGAIN) {
      co_await acceptor.async_wait(asio::socket_base::wait_read, use_tuple);
      continue;
    }
    if (got.error != 0) {
      // Out of descriptors, the connection stays queued and the listener ready: waiting longer after
      // each failure (up to 1 s), rather than trying again at once, keeps the loop from spinning.
      self->accept_failures.fetch_add(1, std::memory_order_relaxed);
      if (!std::exchange(failing, true)) {
        morvel_core::log::warn(k_component, "accepting a connection failed; trying again shortly",
                               {{"error", std::strerror(got.error)}});
      }
      retry = retry == std::chrono::milliseconds(0) ? k_first_retry
                                                    : std::min<std::chrono::milliseconds>(retry * 2, k_last_retry);
      co_await async::first_of(async::sleep_for(retry), self->stop_requested.wait());
      continue;
    }
    retry = std::chrono::milliseconds(0);
    if (std::exchange(failing, false)) morvel_core::log::info(k_component, "accepting connections again");
    std::optional<async::Semaphore::Permit> shared;
    if (share && !(shared = co_await share_slot())) break;
    auto slot = co_await server_slot();
    if (!slot) break;
    share_said = false;
    server_said = false;
    self->start(std::move(got.fd), *l, std::move(*slot), std::move(shared));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

// Takes the helper's connections to the handoff socket until the shutdown begins; each handover is
// read on its own, so one that is slow to come holds up no other.
asio::awaitable<void> handoff_loop(std::shared_ptr<Server::Impl> self) {
  std::chrono::milliseconds retry(0);
  while (!self->stop_requested.is_set()) {
    auto got = co_await async::first_of(accept_one(*self, self->handoff_acceptor, retry), self->stop_requested.wait());
    if (got.first && *got.first) self->take_handoff(std::move(**got.first));
  }
}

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
