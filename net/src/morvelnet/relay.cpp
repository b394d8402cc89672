#include "morvelnet/relay.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morvelnet/log.hpp"
#include "morvelnet/relay_session.hpp"

namespace morvelnet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Errors after which accepting goes on after a short pause (out of descriptors, an aborted
// handshake) rather than ending the server.
bool passing(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::interrupted;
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

}  // namespace

struct RelayServer::Impl {
  RelayShared shared;
  // One event loop per thread: a connection stays on the loop that accepted it, so its work never
  // crosses threads (which costs far more than the relaying itself).
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t next_loop = 0;
  std::vector<tcp::acceptor> plain;
  std::vector<tcp::acceptor> secure;
  std::optional<asio::ssl::context> tls;
  std::vector<std::thread> threads;
  unsigned thread_count;

  std::mutex mutex;
  std::promise<std::string> ended;
  bool ended_set = false;

  Impl(Node& node, Upstream upstream, std::string secret, unsigned n)
      : shared{node, std::move(upstream), std::move(secret)}, thread_count(n == 0 ? 1 : n) {
    for (unsigned i = 0; i < thread_count; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(loops.back()->get_executor());
    }
  }

  asio::io_context& io() { return *loops.front(); }

  void end(std::string error) {
    const std::lock_guard lock(mutex);
    if (ended_set) return;
    ended_set = true;
    ended.set_value(std::move(error));
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, bool secure_port) {
    asio::steady_timer pause(io());
    for (;;) {
      auto& loop = *loops[next_loop++ % loops.size()];
      auto [ec, socket] = co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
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
      const auto ex = socket.get_executor();
      if (secure_port) {
        asio::co_spawn(ex, serve_tls(std::move(socket), *tls, shared), log_failure);
      } else {
        asio::co_spawn(ex, serve_plain(std::move(socket), shared), log_failure);
      }
    }
  }
};

RelayServer::RelayServer(Node& node, Upstream upstream, std::string secret, unsigned threads)
    : impl_(std::make_unique<Impl>(node, std::move(upstream), std::move(secret), threads)) {}

RelayServer::~RelayServer() { stop(); }

Error RelayServer::open() {
  auto& im = *impl_;
  try {
    im.plain = im.shared.node.backend().listen(im.io().get_executor(), 80);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (im.plain.empty()) return std::string("no tailnet address to listen on");

  // HTTPS when the tailnet issues certificates for the node: a failure leaves port 80 alone.
  const auto status = im.shared.node.Status();
  if (!status.error && status.status.HTTPS) {
    try {
      const auto node_status = im.shared.node.backend().status();
      if (node_status.cert_domains.empty()) throw std::runtime_error("no certificate domain");
      const auto pair = im.shared.node.backend().certificate(node_status.cert_domains.front());
      asio::ssl::context ctx(asio::ssl::context::tls_server);
      ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      ctx.use_certificate_chain(asio::buffer(pair.cert_pem));
      ctx.use_private_key(asio::buffer(pair.key_pem), asio::ssl::context::pem);
      im.tls.emplace(std::move(ctx));
      im.secure = im.shared.node.backend().listen(im.io().get_executor(), 443);
    } catch (const std::exception& e) {
      im.secure.clear();
      log(std::string("https: ") + e.what());
    }
  }

  for (auto& a : im.plain) asio::co_spawn(im.io(), im.accept_loop(a, false), log_failure);
  for (auto& a : im.secure) asio::co_spawn(im.io(), im.accept_loop(a, true), log_failure);
  for (auto& loop : im.loops) {
    im.threads.emplace_back([&io = *loop] {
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
  return std::nullopt;
}

std::vector<std::uint16_t> RelayServer::ports() const {
  std::vector<std::uint16_t> out;
  for (const auto* list : {&impl_->plain, &impl_->secure}) {
    for (const auto& a : *list) {
      error_code ec;
      const auto ep = a.local_endpoint(ec);
      if (!ec) out.push_back(ep.port());
    }
  }
  return out;
}

std::string RelayServer::wait() { return impl_->ended.get_future().get(); }

void RelayServer::stop() {
  auto& im = *impl_;
  im.work.clear();
  for (auto& loop : im.loops) loop->stop();
  for (auto& t : im.threads) {
    if (t.joinable()) t.join();
  }
  im.threads.clear();
  im.end("stopped");
}

std::string Serve(Node& node, const Upstream& upstream) {
  const char* secret = std::getenv(k_secret_env);
  // A few threads: enough to keep up with the server, without taking the computer's cores from it.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
  RelayServer server(node, upstream, secret ? secret : "", threads);
  if (auto error = server.open()) return *error;
  return server.wait();
}

}  // namespace morvelnet
