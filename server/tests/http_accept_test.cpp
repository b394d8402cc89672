// How connections are accepted and spread over the connection loops: connections opened one after
// another and a burst of kept-alive ones reach every loop, a burst is served whole, and the port
// stays the server's alone.

#include <gtest/gtest.h>


#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/blocking.hpp"
#include "async/flag.hpp"
#include "http/router.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/net_serve.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morvel::http;
using namespace std::chrono_literals;
using morvel_test::RawConnection;
using morvel_test::TestServer;
namespace asio = boost::asio;

Handler quick_app() {
  Router r;
  r.get("/quick", [](Request&) -> asio::awaitable<Response> { co_return text(200, "quick"); });
  return r.handler();
}

// Connections on the executor given to the server (0), and on three loops of its own.
class AcceptingLoops : public ::testing::TestWithParam<std::size_t> {};

ServerOptions on_loops(std::size_t threads) {
  ServerOptions o;
  o.threads = threads;
  return o;
}

TEST_P(AcceptingLoops, ABurstOfConnectionsIsServedWholeAndTheSameAddressStaysInUse) {
  TestServer server(quick_app(), on_loops(GetParam()));
  // Queued faster than the loops accept: none is left waiting once the burst has stopped.
  std::vector<std::unique_ptr<RawConnection>> burst;
  for (int i = 0; i < 64; ++i) burst.push_back(std::make_unique<RawConnection>(server.port()));
  for (const auto& c : burst) ASSERT_TRUE(c->send("GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  for (const auto& c : burst) {
    EXPECT_TRUE(c->read_to_close(10s));
    EXPECT_EQ(morvel_test::first_status(c->received), 200u) << c->received;
  }

  asio::io_context ioc;
  Server second(ioc.get_executor(), quick_app(), on_loops(GetParam()));
  try {
    second.listen({asio::ip::address_v4::loopback(), server.port()});
    ADD_FAILURE() << "a second server listened on the port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Address already in use");
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, AcceptingLoops, ::testing::Values(std::size_t{0}, std::size_t{3}));

// Answers GET /loop with the number of the loop that serves it: the loops are told apart by their
// threads, numbered as they are first seen.
class LoopTally {
 public:
  Handler app() {
    Router r;
    r.get("/loop", [this](Request&) -> asio::awaitable<Response> {
      const std::lock_guard lock(mutex_);
      const auto [it, added] = numbers_.try_emplace(std::this_thread::get_id(), numbers_.size());
      co_return text(200, std::to_string(it->second));
    });
    return r.handler();
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::size_t> numbers_;
};

constexpr std::size_t k_loops = 4;

// Connections per loop number, for the loop numbers that `served` holds.
std::map<std::string, std::size_t> per_loop(const std::vector<std::string>& served) {
  std::map<std::string, std::size_t> out;
  for (const auto& loop : served) ++out[loop];
  return out;
}

TEST(AcceptSpread, ConnectionsOpenedOneAfterAnotherGoRoundEveryLoop) {
  LoopTally tally;
  TestServer server(tally.app(), on_loops(k_loops));
  std::vector<std::string> served;
  for (int i = 0; i < 120; ++i) {
    const auto reply = morvel_test::request(server.port(), {"GET", "/loop", {{"Connection", "close"}}, std::nullopt});
    ASSERT_EQ(reply.status, 200u);
    served.push_back(reply.body);
  }
  const auto counts = per_loop(served);
  ASSERT_EQ(counts.size(), k_loops);
  // In turn, except where a loop still held the connection before: no loop gets less than half its share.
  for (const auto& [loop, n] : counts) EXPECT_GE(n, 120 / k_loops / 2) << "loop " << loop;
}

TEST(AcceptSpread, KeptAliveConnectionsAreSharedEvenlyAndStayOnTheirLoop) {
  LoopTally tally;
  TestServer server(tally.app(), on_loops(k_loops));
  std::vector<std::unique_ptr<morvel_test::Client>> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<morvel_test::Client>(server.port()));
  std::vector<std::string> served;
  for (const auto& c : clients) {
    const auto first = c->send({"GET", "/loop", {}, std::nullopt}).body;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c->send({"GET", "/loop", {}, std::nullopt}).body, first);
    served.push_back(first);
  }
  const auto counts = per_loop(served);
  ASSERT_EQ(counts.size(), k_loops);
  // All open at once: the loop with the fewest takes the next.
  for (const auto& [loop, n] : counts) EXPECT_EQ(n, 64 / k_loops) << "loop " << loop;
}

}  // namespace

namespace {

// A handoff socket that can't be made takes nothing of the relay socket beside it: its file stays,
// and it is served on.
TEST(ServerListen, AFailedHandoffSocketLeavesTheRelaySocketListening) {
  morvel_test::TempDir dir;
  asio::io_context ioc;
  Server server(ioc.get_executor(), quick_app());
  server.listen({asio::ip::address_v4::loopback(), 0});
  const auto relay = dir / "server.sock";
  server.listen_local(relay, 8);
  EXPECT_THROW(server.listen_handoff(dir / "no-such-folder" / "handoff.sock", {}), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(relay));
  asio::co_spawn(ioc, server.serve(), asio::detached);
  std::thread runner([&ioc] { ioc.run(); });
  const int fd = net_serve::connect_unix(relay);
  ASSERT_GE(fd, 0);
  net_serve::send_get(fd, "/quick", "close");
  const std::string answer = net_serve::read_until(fd, "quick");
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  server.shutdown();
  runner.join();
  EXPECT_FALSE(std::filesystem::exists(relay));
}

// Connections handed over by the tailnet helper, each with a request waiting, when the server is
// destroyed: a connection that winds down after the server has gone gives its device's place back
// to counts that live as long as it does (the ASan build reports a use of freed counts).
TEST(ServerStop, HandedOverConnectionsMayCloseAfterTheServer) {
  morvel::async::Flag never;
  Router r;
  r.get("/wait", [&never](Request&) -> asio::awaitable<Response> {
    co_await never.wait();
    co_return text(200, "never");
  });
  const Handler app = r.handler();
  const auto helper_running = std::make_shared<morvel::async::Flag>();
  const HandoffCheck check = [helper_running](std::string_view, std::string&) {
    auto handed = std::make_shared<HandedOff>();
    handed->rewrite = [](Headers&, std::optional<Response>&) { return true; };
    handed->device = "phone";
    handed->ended = helper_running;
    return std::shared_ptr<const HandedOff>(std::move(handed));
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    morvel_test::TempDir dir;
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::vector<std::thread> runners;
    std::vector<int> phones;
    {
      ServerOptions o;
      o.threads = 2;
      o.shutdown_grace = 50ms;
      auto server = std::make_unique<Server>(ioc.get_executor(), app, o);
      server->listen({asio::ip::address_v4::loopback(), 0});
      server->listen_local(dir / "server.sock", 64);
      server->listen_handoff(dir / "handoff.sock", check);
      asio::co_spawn(ioc, server->serve(), asio::detached);
      for (int i = 0; i < 2; ++i) runners.emplace_back([&ioc] { ioc.run(); });
      for (int i = 0; i < 8; ++i) {
        const auto pair = net_serve::tcp_pair();
        const int control = net_serve::connect_unix(dir / "handoff.sock");
        ASSERT_GE(control, 0);
        EXPECT_EQ(net_serve::hand_over(control, "record", {pair.far}), 'k');
        ::close(pair.far);
        ::close(control);
        net_serve::send_get(pair.phone, "/wait", "keep-alive");
        phones.push_back(pair.phone);
      }
      EXPECT_TRUE(morvel_test::eventually([&] { return server->connections() == phones.size(); }, 30s, 1ms));
      server->shutdown();
      server.reset();
    }
    for (const int fd : phones) ::close(fd);
    work.reset();
    ioc.stop();
    for (auto& t : runners) t.join();
    morvel::async::wait_blocking_idle(5s);
  }
}

// Descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Handlers of a request that have started and whose frames are not destroyed yet.
struct InFlight {
  explicit InFlight(std::atomic<int>& n) : n_(n) { ++n_; }
  ~InFlight() { --n_; }
  std::atomic<int>& n_;
};

// The server destroyed while connections are busy in every way (handlers waiting, requests coming,
// clients leaving): nothing a connection still uses is freed before it (the ASan build reports any
// such use), the destructor returns with every handler ended, and the port and every descriptor
// the server held are given back.
TEST(ServerStop, AStopUnderLoadLeavesNothingInUse) {
  morvel::async::Flag never;
  std::atomic<int> waiting{0};
  Router r;
  r.get("/quick", [](Request&) -> asio::awaitable<Response> { co_return text(200, "quick"); })
      .get("/wait", [&never, &waiting](Request&) -> asio::awaitable<Response> {
        const InFlight counted(waiting);
        co_await never.wait();
        co_return text(200, "never");
      });
  const Handler app = r.handler();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t descriptors = open_descriptors();
    std::atomic<int> answered{0};
    unsigned short port = 0;
    {
      asio::io_context ioc;
      auto work = asio::make_work_guard(ioc);
      std::vector<std::thread> runners;
      std::atomic<bool> done{false};
      std::vector<std::thread> clients;
      {
        ServerOptions o;
        o.threads = 4;
        o.shutdown_grace = 50ms;
        auto server = std::make_unique<Server>(ioc.get_executor(), app, o);
        server->listen({asio::ip::address_v4::loopback(), 0});
        port = server->local_endpoint().port();
        asio::co_spawn(ioc, server->serve(), asio::detached);
        for (int i = 0; i < 2; ++i) runners.emplace_back([&ioc] { ioc.run(); });
        for (int i = 0; i < 8; ++i) {
          clients.emplace_back([&done, &answered, port, i] {
            for (int n = 0; !done; ++n) {
              try {
                RawConnection c(port);
                if (i % 2 == 0) {
                  // A waiting request with the next one's head trickling in behind it: the close
                  // watch's reads keep finishing with bytes for the session's buffer.
                  if (!c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /quick HTTP/1.1\r\n")) continue;
                  for (int k = 0; k < 2000 && !done && c.send("X-Pad: 1\r\n"); ++k) {
                    std::this_thread::sleep_for(100us);
                  }
                  continue;
                }
                const std::string target = (n + i) % 3 == 0 ? "/wait" : "/quick";
                if (!c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET /quick HTTP/1.1\r\nHost: x\r\n\r\n")) {
                  continue;
                }
                c.read_up_to(64, 20ms);
                if (c.received.starts_with("HTTP/1.1 200 ")) ++answered;
              } catch (const std::exception&) {
                std::this_thread::sleep_for(1ms);  // not listening any more
              }
            }
          });
        }
        // Under load: requests answered, handlers waiting.
        EXPECT_TRUE(morvel_test::eventually([&] { return answered > 10 && waiting > 2; }, 30s, 1ms));
        server->shutdown();
        server.reset();
        EXPECT_EQ(waiting, 0);
      }
      done = true;
      for (auto& t : clients) t.join();
      work.reset();
      ioc.stop();
      for (auto& t : runners) t.join();
      morvel::async::wait_blocking_idle(5s);
    }
    EXPECT_THROW(RawConnection{port}, std::runtime_error);
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

}  // namespace
