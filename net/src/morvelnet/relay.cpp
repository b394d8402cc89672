#include "morvelnet/relay.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <openssl/ssl.h>

#include "morvelnet/cert_renewal.hpp"
#include "morvelnet/handoff.hpp"
#include "morvelnet/log.hpp"
#include "morvelnet/relay_io.hpp"
#include "morvelnet/relay_session.hpp"
#include "morvelnet/tls_socket.hpp"

namespace morvelnet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Errors after which accepting goes on after a short pause (out of descriptors, an aborted
// handshake) rather than ending the server.
bool passing(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::interrupted;
}

// The processors this process may run on (its affinity mask, as `taskset` or a container's CPU set
// leave it), at least 1; the machine's count where the mask can't be read.
unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log(std::string("relay: ") + x.what());
  } catch (...) {
    log("relay: unknown failure");
  }
}

constexpr std::string_view k_busy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 57\r\n"
    "Connection: close\r\nRetry-After: 5\r\n\r\nToo many connections to Tavernel; try again in a moment.\n";

// Answers a plain connection over the limits with 503 and closes it, without reading its request
// (what it sent is dropped so that the close doesn't reset the answer away).
template <class Socket>
void refuse(Socket& socket) {
  error_code ignored;
  (void)::send(socket.native_handle(), k_busy.data(), k_busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char sink[4096];
  while (::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  socket.close(ignored);
}

// At most this many TLS connections over the limits are answered at a time, each within a few
// seconds (while it holds its TLS state); past them, one is closed before its handshake. Either
// way a TLS caller never gets plain text.
constexpr unsigned k_tls_refusals = 16;
constexpr std::chrono::milliseconds k_tls_refusal_time{5000};

// Answers a TLS connection over the limits with 503 inside TLS, without reading its request, then
// closes it once what it sent was read and dropped (or the time is up).
asio::awaitable<void> refuse_tls(tcp::socket socket, asio::ssl::context& tls, std::chrono::milliseconds limit) {
  TlsSocket stream(std::move(socket), tls);
  auto& lowest = beast::get_lowest_layer(stream);
  Deadline deadline(lowest.get_executor(), limit, [&lowest](Step) {
    error_code ignored;
    lowest.close(ignored);
  });
  deadline.set(Step::caller, limit);
  auto [hec, none] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  auto [wec, n] = co_await asio::async_write(stream, asio::buffer(k_busy), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  error_code ignored;
  lowest.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink{};
  for (;;) {
    auto [rec, got] = co_await lowest.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
  }
}

}  // namespace

struct RelayServer::Impl {
  RelayShared shared;
  // Caller connections open, in all and per tailnet address, within the limits. (Before the loops:
  // a connection's frame that the loops destroy gives its place back.)
  std::mutex count_mutex;
  std::size_t open = 0;
  std::map<asio::ip::address, std::size_t> per_peer;
  std::chrono::steady_clock::time_point last_trim{};
  std::atomic<unsigned> tls_refusing{0};  // TLS connections being answered 503
  // One event loop per thread: a connection stays on the loop that accepted it, so its work never
  // crosses threads (which costs far more than the relaying itself).
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t next_loop = 0;
  // Port 80's listeners and port 443's (with what goes with them, below), and the node's addresses
  // they listen on: changed only by the thread that follows the node (open() and follow_node()),
  // under tls_mutex for those that read them.
  std::vector<std::shared_ptr<tcp::acceptor>> plain;
  std::vector<std::string> listening_at;
  // After a failure to listen on the node's new addresses: said once, tried again after a pause.
  std::string moved_failure;
  std::chrono::steady_clock::time_point moved_retry{};
  std::chrono::seconds moved_pause{2};
  // Port 443, as the node's certificate says (see follow_node): its listeners and the domain its
  // certificate is for. The mutex is only ever held for a few steps in memory, never across a call
  // that may wait (on the daemon above all: listening asks it for the node's addresses).
  mutable std::mutex tls_mutex;
  std::vector<std::shared_ptr<tcp::acceptor>> secure;
  std::string tls_domain;
  // The TLS context new connections get.
  std::shared_ptr<asio::ssl::context> tls;
  // A certificate being fetched, on a thread of its own (one at a time), and what the last fetch
  // found, until follow_node takes it; none after stop().
  struct Fetched {
    std::string domain;
    std::string cert_pem;
    Validity validity{};
    std::shared_ptr<asio::ssl::context> context;
    std::string error;  // empty: the rest is whole and valid
  };
  bool fetching = false;
  bool stopping = false;
  std::optional<Fetched> fetched;
  std::thread fetcher;
  // The certificate served, asked for again once its last third begins (then after a pause that
  // grows to an hour while the tailnet gives the same one back).
  std::string tls_cert_pem;
  Validity tls_validity{};
  std::chrono::steady_clock::time_point renew_at{};
  std::chrono::seconds renew_pause{2};
  // After a failure to open it: said once, tried again after a pause that grows to a minute.
  std::string tls_failure;
  std::chrono::steady_clock::time_point tls_retry{};
  std::chrono::seconds tls_pause{2};
  std::vector<std::thread> threads;
  unsigned thread_count;

  std::mutex mutex;
  std::promise<std::string> ended;
  bool ended_set = false;


  Impl(Node& node, Upstream upstream, std::string secret, RelayLimits limits, unsigned n)
      : shared(node, std::move(upstream), std::move(secret), limits), thread_count(n == 0 ? 1 : n) {
    for (unsigned i = 0; i < thread_count; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(loops.back()->get_executor());
    }
  }

  asio::io_context& io() { return *loops.front(); }

  bool admit(const asio::ip::address& peer) {
    const std::lock_guard lock(count_mutex);
    auto& mine = per_peer[peer];
    if (open >= shared.limits.connections || mine >= shared.limits.per_peer) {
      if (mine == 0) per_peer.erase(peer);
      return false;
    }
    ++open;
    ++mine;
    return true;
  }

  // Once every connection has closed, the memory they used goes back to the system (at most once a
  // second): a burst of connections leaves no lasting growth.
  void release(const asio::ip::address& peer) {
    bool trim = false;
    {
      const std::lock_guard lock(count_mutex);
      --open;
      if (const auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
      const auto now = std::chrono::steady_clock::now();
      if (open == 0 && now - last_trim > std::chrono::seconds(1)) {
        last_trim = now;
        trim = true;
      }
    }
    if (trim) ::malloc_trim(0);
  }

  // Refuses a TLS connection over the limits (its place among the refusals taken), and gives the
  // place back however that ends.
  asio::awaitable<void> refusing_tls(tcp::socket socket, std::shared_ptr<asio::ssl::context> context) {
    struct Release {
      std::atomic<unsigned>& n;
      ~Release() { --n; }
    } const release{tls_refusing};
    co_await refuse_tls(std::move(socket), *context, std::min(shared.limits.handshake, k_tls_refusal_time));
  }

  std::shared_ptr<asio::ssl::context> tls_context() const {
    const std::lock_guard lock(tls_mutex);
    return tls;
  }

  // Whether the certificate for `domain` is to be fetched now (tls_mutex held): a new name, a
  // renewal due, or a failure's pause over.
  bool certificate_wanted(const std::string& domain) const {
    const auto now = std::chrono::steady_clock::now();
    if (domain == tls_domain && (!renewal_due(tls_validity, std::chrono::system_clock::now()) || now < renew_at)) {
      return false;
    }
    return tls_failure.empty() || now >= tls_retry;
  }

  void fetch_certificate(std::string domain);
  // Puts a fetched certificate in place (opening port 443 when it isn't), or notes why it can't be.
  void take(Fetched got);
  void failed(const std::string& error);

  // Serves one admitted connection and gives its place back however it ends.
  template <class Serve>
  asio::awaitable<void> counted(asio::ip::address peer, Serve serve) {
    struct Release {
      Impl& im;
      asio::ip::address peer;
      ~Release() { im.release(peer); }
    } const release{*this, peer};
    co_await serve();
  }

  void end(std::string error) {
    const std::lock_guard lock(mutex);
    if (ended_set) return;
    ended_set = true;
    ended.set_value(std::move(error));
  }

  // Logs the counts of repeated refusals as their windows end, until the loops stop.
  asio::awaitable<void> summarise_refusals() {
    asio::steady_timer tick(io());
    for (;;) {
      tick.expires_after(shared.refusals.window() / 4);
      auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      shared.refusals.flush();
    }
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, bool secure_port) {
    asio::steady_timer pause(io());
    for (;;) {
      auto& loop = *loops[next_loop++ % loops.size()];
      auto [ec, socket] = co_await acceptor->async_accept(loop, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec && passing(ec)) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (ec) {
        if (!secure_port) end("accept: " + ec.message());
        co_return;
      }
      error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec).address();
      if (peer_ec) continue;
      // The certificate of the moment (a connection keeps the one it began with).
      auto context = secure_port ? tls_context() : nullptr;
      if (secure_port && !context) continue;  // port 443 is closing
      if (!admit(peer)) {
        shared.refusals.note("a connection over the relay's caps (503)", peer.to_string());
        if (!secure_port) {
          refuse(socket);
        } else if (tls_refusing.fetch_add(1) < k_tls_refusals) {
          const auto ex = socket.get_executor();
          asio::co_spawn(ex, refusing_tls(tcp::socket(std::move(socket)), std::move(context)), log_failure);
        } else {
          --tls_refusing;
          error_code ignored;
          socket.close(ignored);
        }
        continue;
      }
      const auto ex = socket.get_executor();
      if (secure_port) {
        asio::co_spawn(ex, counted(peer, [this, context, s = std::make_shared<tcp::socket>(std::move(socket))] {
                         return serve_tls(std::move(*s), *context, shared);
                       }), log_failure);
      } else {
        asio::co_spawn(ex, counted(peer, [this, s = std::make_shared<tcp::socket>(std::move(socket))] {
                         return serve_plain(std::move(*s), shared);
                       }), log_failure);
      }
    }
  }
};

RelayServer::RelayServer(Node& node, Upstream upstream, std::string secret, RelayLimits limits, unsigned threads)
    : impl_(std::make_unique<Impl>(node, std::move(upstream), std::move(secret), limits, threads)) {}

void RelayServer::hand_off_to(std::string path) { impl_->shared.handoff = std::move(path); }

std::size_t RelayServer::connections() const {
  const std::lock_guard lock(impl_->count_mutex);
  return impl_->open;
}

RelayServer::~RelayServer() { stop(); }

void RelayServer::open() {
  auto& im = *impl_;
  std::vector<std::shared_ptr<tcp::acceptor>> plain;
  const std::vector<std::string> at = im.shared.node.addresses();
  try {
    for (auto& a : im.shared.node.backend().listen(im.io().get_executor(), 80)) {
      plain.push_back(std::make_shared<tcp::acceptor>(std::move(a)));
    }
  } catch (const std::exception& e) {
    throw RelayError(e.what());
  }
  if (plain.empty()) throw RelayError("no tailnet address to listen on");
  {
    const std::lock_guard lock(im.tls_mutex);
    im.plain = std::move(plain);
    im.listening_at = at;
  }

  // A logout, or a login changed by the tailnet's own tools, ends every caller connection: those
  // that carry an identity carry the old sign-in's.
  im.shared.node.on_sign_in_change([&im](const char* why) {
    if (const std::size_t n = im.shared.open.close_all(); n > 0) {
      log(std::string(why) + ": ended " + std::to_string(n) + " relayed connection" + (n == 1 ? "" : "s"));
    }
  });
  asio::co_spawn(im.io(), im.summarise_refusals(), log_failure);
  for (auto& a : im.plain) asio::co_spawn(im.io(), im.accept_loop(a, false), log_failure);
  for (auto& loop : im.loops) {
    im.threads.emplace_back([&io = *loop] {
      // Bodies pass between sockets with splice(2), and OpenSSL writes to a TLS caller's socket
      // with write(2): neither can be told not to raise the broken-pipe signal. A caller that left
      // gives these threads an error, never the signal.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          log(std::string("relay: ") + e.what());
        }
      }
    });
  }
  // Port 80 serves from here on, whatever port 443's certificate is doing.
  follow_node();
}

namespace {

asio::ssl::context server_context(const TlsPair& pair) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  ctx.use_certificate_chain(asio::buffer(pair.cert_pem));
  ctx.use_private_key(asio::buffer(pair.key_pem), asio::ssl::context::pem);
  // An idle connection gives its read and write buffers (about 100 KB) back to the allocator
  // until its next record.
  ::SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// Closes listeners on their loop, where their accepts wait, and waits (briefly) until they are:
// their addresses may be listened on again at once. Connections already open stay.
void close_on(asio::io_context& io, std::vector<std::shared_ptr<tcp::acceptor>> old) {
  if (old.empty()) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(io, [old = std::move(old), closed] {
    for (const auto& a : old) {
      error_code ignored;
      a->close(ignored);
    }
    closed->set_value();
  });
  done.wait_for(std::chrono::seconds(2));
}

}  // namespace

void RelayServer::follow_addresses() {
  auto& im = *impl_;
  const std::vector<std::string> now_at = im.shared.node.addresses();
  std::unique_lock lock(im.tls_mutex);
  if (now_at.empty() || now_at == im.listening_at) return;
  const auto now = std::chrono::steady_clock::now();
  if (!im.moved_failure.empty() && now < im.moved_retry) return;
  // The old listeners go first, so that an address the node kept can be listened on again. Port
  // 443 is opened anew by follow_node, as for a new certificate.
  std::vector<std::shared_ptr<tcp::acceptor>> old = std::move(im.plain);
  old.insert(old.end(), im.secure.begin(), im.secure.end());
  im.plain.clear();
  im.secure.clear();
  im.tls.reset();
  im.tls_domain.clear();
  lock.unlock();
  close_on(im.io(), std::move(old));
  std::vector<std::shared_ptr<tcp::acceptor>> plain;
  try {
    for (auto& a : im.shared.node.backend().listen(im.io().get_executor(), 80)) {
      plain.push_back(std::make_shared<tcp::acceptor>(std::move(a)));
    }
  } catch (const std::exception& e) {
    // Nothing listens on port 80 until the next try: the old addresses are gone from the node.
    if (im.moved_failure != e.what()) log(std::string("relay: couldn't listen on the node's new addresses: ") + e.what());
    im.moved_failure = e.what();
    im.moved_retry = now + im.moved_pause;
    im.moved_pause = std::min<std::chrono::seconds>(im.moved_pause * 2, std::chrono::minutes(1));
    return;
  }
  lock.lock();
  im.plain = std::move(plain);
  im.listening_at = now_at;
  im.moved_failure.clear();
  im.moved_pause = std::chrono::seconds(2);
  for (auto& a : im.plain) asio::co_spawn(im.io(), im.accept_loop(a, false), log_failure);
  std::string where;
  for (const auto& a : now_at) where += (where.empty() ? "" : ", ") + a;
  log("relay: the node's addresses are now " + where + ": listening there");
}

void RelayServer::follow_node() {
  follow_addresses();
  auto& im = *impl_;
  const std::string domain = im.shared.node.cert_domain();
  std::optional<Impl::Fetched> got;
  std::thread finished;
  {
    const std::lock_guard lock(im.tls_mutex);
    if (im.stopping) return;
    got = std::exchange(im.fetched, std::nullopt);
    if (!im.fetching) finished = std::move(im.fetcher);
  }
  if (finished.joinable()) finished.join();  // it has ended: it gave its result back
  // A certificate for another name than the node's now (or for none) is dropped: the node moved on.
  if (got && got->domain == domain) im.take(std::move(*got));
  std::vector<std::shared_ptr<tcp::acceptor>> old;
  {
    const std::lock_guard lock(im.tls_mutex);
    if (domain.empty() && !im.tls_domain.empty()) {
      // The tailnet no longer issues a certificate for the node: nothing may be served with the old one.
      old = std::move(im.secure);
      im.secure.clear();
      im.tls.reset();
      im.tls_domain.clear();
      im.tls_cert_pem.clear();
      im.tls_failure.clear();
    } else if (!domain.empty() && !im.fetching && im.certificate_wanted(domain)) {
      // Asked for on a thread of its own: the daemon may take long to issue one, and meanwhile the
      // status reads go on, port 80 serves, and a new TLS caller gets the certificate served so far
      // (before the first, port 443 isn't open yet). A later call puts it in place.
      im.fetching = true;
      im.fetcher = std::thread([&im, domain] { im.fetch_certificate(domain); });
    }
  }
  // Connections already open keep their certificate.
  if (!old.empty()) log("https: no certificate for this computer any more: port 443 closed");
  close_on(im.io(), std::move(old));
}

void RelayServer::Impl::fetch_certificate(std::string domain) {
  // With no lock held: asked for, read and checked while everything else goes on.
  Fetched got;
  got.domain = std::move(domain);
  try {
    TlsPair pair = shared.node.backend().certificate(got.domain);
    got.validity = validity_of(pair.cert_pem);
    got.context = std::make_shared<asio::ssl::context>(server_context(pair));
    got.cert_pem = std::move(pair.cert_pem);
  } catch (const std::exception& e) {
    got.error = e.what();
  }
  const std::lock_guard lock(tls_mutex);
  fetching = false;
  if (!stopping) fetched = std::move(got);
}

void RelayServer::Impl::failed(const std::string& error) {
  // Port 80 goes on alone meanwhile (or 443 with the certificate it had).
  bool fresh = false;
  {
    const std::lock_guard lock(tls_mutex);
    fresh = tls_failure != error;
    tls_failure = error;
    tls_retry = std::chrono::steady_clock::now() + tls_pause;
    tls_pause = std::min<std::chrono::seconds>(tls_pause * 2, std::chrono::minutes(1));
  }
  if (fresh) log("https: " + error);
}

void RelayServer::Impl::take(Fetched got) {
  if (!got.error.empty()) return failed(got.error);
  bool renewal = false;
  bool listening = false;
  {
    const std::lock_guard lock(tls_mutex);
    renewal = got.domain == tls_domain;
    listening = !secure.empty();
    if (renewal && got.cert_pem == tls_cert_pem) {
      renew_at = std::chrono::steady_clock::now() + renew_pause;
      renew_pause = std::min<std::chrono::seconds>(renew_pause * 2, std::chrono::hours(1));
      return;
    }
  }
  // A new name or a renewed certificate only changes what new connections get: the port stays open.
  std::vector<std::shared_ptr<tcp::acceptor>> fresh;
  if (!listening) {
    try {
      for (auto& a : shared.node.backend().listen(io().get_executor(), 443)) {
        fresh.push_back(std::make_shared<tcp::acceptor>(std::move(a)));
      }
    } catch (const std::exception& e) {
      return failed(e.what());
    }
  }
  {
    const std::lock_guard lock(tls_mutex);
    if (!fresh.empty()) secure = fresh;
    tls = std::move(got.context);
    tls_domain = got.domain;
    tls_cert_pem = std::move(got.cert_pem);
    tls_validity = got.validity;
    renew_at = {};
    renew_pause = std::chrono::seconds(2);
    tls_failure.clear();
    tls_pause = std::chrono::seconds(2);
  }
  for (auto& a : fresh) asio::co_spawn(io(), accept_loop(a, true), log_failure);
  log(renewal ? "https: renewed certificate for " + got.domain : "https: port 443 open for " + got.domain);
}

bool RelayServer::https() const {
  const std::lock_guard lock(impl_->tls_mutex);
  return !impl_->secure.empty();
}

std::vector<std::uint16_t> RelayServer::ports() const {
  std::vector<std::uint16_t> out;
  const std::lock_guard lock(impl_->tls_mutex);
  for (const auto* list : {&impl_->plain, &impl_->secure}) {
    for (const auto& a : *list) {
      error_code ec;
      const auto ep = a->local_endpoint(ec);
      if (!ec) out.push_back(ep.port());
    }
  }
  return out;
}

std::string RelayServer::wait() { return impl_->ended.get_future().get(); }

void RelayServer::stop() {
  auto& im = *impl_;
  std::thread fetching;
  {
    const std::lock_guard lock(im.tls_mutex);
    im.stopping = true;
    fetching = std::move(im.fetcher);
  }
  im.shared.node.on_sign_in_change({});
  im.work.clear();
  for (auto& loop : im.loops) loop->stop();
  for (auto& t : im.threads) {
    if (t.joinable()) t.join();
  }
  im.threads.clear();
  // (A certificate still being fetched is waited for: it uses the node.)
  if (fetching.joinable()) fetching.join();
  im.end("stopped");
}

std::unique_ptr<RelayServer> open_relay(Node& node, const Upstream& upstream) {
  const char* secret = std::getenv(k_secret_env);
  Upstream target = upstream;
  if (const char* socket = std::getenv(k_server_socket_env); socket && *socket) {
    if (std::strlen(socket) >= sizeof(sockaddr_un::sun_path)) {
      throw RelayError(std::string(k_server_socket_env) + ": the path is too long for a socket: " + socket);
    }
    target.socket = socket;
  }
  // A few threads: enough to keep up with the server, without taking the computer's cores from it.
  const unsigned threads = std::clamp(usable_cores() / 2, 2u, 4u);
  auto server =
      std::make_unique<RelayServer>(node, std::move(target), secret ? secret : "", limits_from_environment(), threads);
  if (const char* handoff = std::getenv(k_handoff_socket_env); handoff && *handoff) {
    if (std::strlen(handoff) >= sizeof(sockaddr_un::sun_path)) {
      throw RelayError(std::string(k_handoff_socket_env) + ": the path is too long for a socket: " + handoff);
    }
    server->hand_off_to(handoff);
  }
  server->open();
  return server;
}

}  // namespace morvelnet
