// The event stream over the HTTP server (keep-alive comments, fan-out, the end at shutdown, a
// client that goes away) and the graceful shutdown of the server with requests in flight.

#include <gtest/gtest.h>

#include <future>

#include "async/flag.hpp"
#include "async/timers.hpp"
#include "events/stream.hpp"
#include "http/router.hpp"
#include "http/sse.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace morvel::http;
using namespace std::chrono_literals;
using morvel::events::Event;
using morvel_test::Send;
using morvel_test::TestServer;
namespace asio = boost::asio;
namespace async = morvel::async;

struct Shared {
  morvel_test::StateFixture f;
  async::Flag never;
  std::promise<void> slow_started;
};

// The server's own event stream, with a keep-alive period short enough to watch.
Handler stream(Shared& s, std::chrono::milliseconds keep_alive) {
  return [&s, keep_alive](Request&) -> asio::awaitable<Response> {
    co_return morvel::events::open_stream(s.f.state, keep_alive);
  };
}

Handler make_streams_app(Shared& s) {
  Router r;
  r.get("/events", stream(s, 100ms))
      .get("/quiet-events", stream(s, 60000ms))
      .get("/slow",
           [&s](Request&) -> asio::awaitable<Response> {
             s.slow_started.set_value();
             co_await async::sleep_for(300ms);
             co_return text(200, "done");
           })
      .get("/stuck",
           [&s](Request&) -> asio::awaitable<Response> {
             s.slow_started.set_value();
             co_await s.never.wait();
             co_return text(200, "never");
           })
      .get("/pause",
           [](Request&) -> asio::awaitable<Response> {
             co_await async::sleep_for(300ms);
             co_return text(200, "paused");
           })
      .get("/quick", [](Request&) -> asio::awaitable<Response> { co_return text(200, "quick"); });
  return r.handler();
}

void stop(TestServer& server, Shared& s) {
  s.f.state.shutdown->set();
  server.server().shutdown();
}

TEST(EventStream, KeepAliveCommentsMessagesAndEndAtShutdown) {
  Shared s;
  TestServer server(make_streams_app(s));
  morvel_test::Client c(server.port());
  c.write_request({"GET", "/events", {}, std::nullopt});
  const std::string head = c.read_until("\r\n\r\n");
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;

  // Quiet: a ":" comment per keep-alive period.
  EXPECT_NE(c.read_until(":\n\n").find(":\n\n"), std::string::npos);

  s.f.state.publish(Event::taxonomy_updated());
  EXPECT_NE(c.read_until("\n\n").find("data: {\"type\":\"taxonomy.updated\"}\n\n"), std::string::npos);

  // A second client connects; both see the next event once.
  morvel_test::Client other(server.port());
  other.write_request({"GET", "/events", {}, std::nullopt});
  other.read_until("\r\n\r\n");
  s.f.state.publish(Event::batch_created("one"));
  const std::string one = "data: {\"type\":\"batch.created\",\"data\":\"one\"}\n\n";
  EXPECT_NE(c.read_until(one).find(one), std::string::npos);
  EXPECT_NE(other.read_until(one).find(one), std::string::npos);

  stop(server, s);
  // Both streams end with the last chunk and the server finishes without waiting for the grace.
  EXPECT_NE(c.read_until("0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
  EXPECT_NE(other.read_until("0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(server.finished(2s), std::optional<bool>(true));
}

// A client that ended its sending side can't be watched for its leaving while its stream waits: its
// stream is refused before the head, or, when its end comes once the head is out, ended whole with
// its last chunk. Never a head whose stream then breaks off, which
// would tell it the answer began well. Alone (its end read with the request, or just after), behind
// a request that takes a while (its end read meanwhile), and after the head has come.
TEST(EventStream, AClientThatEndsItsSendingGetsNoStreamOrAWholeOne) {
  Shared s;
  TestServer server(make_streams_app(s));
  const std::string events = "GET /quiet-events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string pause = "GET /pause HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct Case {
    std::string name;
    std::string requests;
    bool head_first;   // it ends its sending once the stream's head has come
    int times;         // how often: where its end is read first is up to the machine
  } cases[] = {
      {"alone", events, false, 20},
      {"behind a request that takes a while", pause + events, false, 1},
      {"after the head", events, true, 3},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.times; ++i) {
      SCOPED_TRACE(c.name + ", " + std::to_string(i));
      morvel_test::RawConnection conn(server.port());
      ASSERT_TRUE(conn.send(c.requests));
      if (c.head_first) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (conn.received.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
          conn.read_up_to(1, 100ms);
        }
        ASSERT_NE(conn.received.find("\r\n\r\n"), std::string::npos) << conn.received;
      }
      conn.finish_sending();
      ASSERT_TRUE(conn.read_to_close(10s)) << conn.received;
      std::string got = conn.received;
      if (c.requests.starts_with(pause)) {
        // (Asked meanwhile whether it still reads.)
        while (got.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) got.erase(0, 25);
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
        got.erase(0, got.find("paused") + 6);
      }
      if (got.empty()) continue;  // refused before its head
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n0\r\n\r\n")) << got;
      EXPECT_FALSE(c.requests.starts_with(pause)) << "a stream begun for a client whose end was read: " << got;
    }
  }
  morvel_test::eventually([&] { return server.server().connections() == 0; }, 5s, 10ms);
  EXPECT_EQ(server.server().connections(), 0u);
  stop(server, s);
}

TEST(EventStream, AnHttp10ClientGetsAnUnframedBodyEndedByTheClose) {
  Shared s;
  TestServer server(make_streams_app(s));
  morvel_test::RawConnection c(server.port());
  ASSERT_TRUE(c.send("GET /quiet-events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  // The head has come once the stream has subscribed.
  for (int i = 0; i < 100 && c.received.find("\r\n\r\n") == std::string::npos; ++i) c.read_to_close(50ms);
  ASSERT_NE(c.received.find("\r\n\r\n"), std::string::npos) << c.received;
  s.f.state.publish(Event::taxonomy_updated());
  for (int i = 0; i < 100 && c.received.find("}\n\n") == std::string::npos; ++i) c.read_to_close(50ms);
  stop(server, s);
  ASSERT_TRUE(c.read_to_close(2s));
  const std::string& got = c.received;
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
  const std::string body = got.substr(got.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "data: {\"type\":\"taxonomy.updated\"}\n\n");  // no chunk sizes, no last chunk
}

TEST(EventStream, ClientThatGoesAwayEndsItsStreamAtOnce) {
  Shared s;
  TestServer server(make_streams_app(s));
  {
    morvel_test::Client c(server.port());
    c.write_request({"GET", "/quiet-events", {}, std::nullopt});
    c.read_until("\r\n\r\n");
    EXPECT_EQ(server.server().connections(), 1u);
  }
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (server.server().connections() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server.server().connections(), 0u);
}

TEST(EventStream, MessageFormat) {
  EXPECT_EQ(sse_message(R"({"type":"taxonomy.updated"})"), "data: {\"type\":\"taxonomy.updated\"}\n\n");
  EXPECT_EQ(sse_message("a\nb"), "data: a\ndata: b\n\n");
}

// On the executor given to the server (0) and on loops of its own, each accepting from the same
// listener (3): a request in flight finishes, every idle connection closes, nothing is served once
// the shutdown has begun, and once serve() has ended nothing accepts any more.
class GracefulShutdown : public ::testing::TestWithParam<std::size_t> {
 protected:
  ServerOptions options() const {
    ServerOptions o;
    o.threads = GetParam();
    return o;
  }
};

TEST_P(GracefulShutdown, RequestInFlightFinishesAndIdleConnectionsClose) {
  Shared s;
  TestServer server(make_streams_app(s), options());
  std::vector<std::unique_ptr<morvel_test::Client>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<morvel_test::Client>(server.port()));
    EXPECT_EQ(idle.back()->send({"GET", "/quick", {}, std::nullopt}).body, "quick");
  }

  morvel_test::Client busy(server.port());
  busy.write_request({"GET", "/slow", {}, std::nullopt});
  s.slow_started.get_future().wait();
  stop(server, s);
  // From here on nothing is served: a connection made now is refused, or closed unanswered.
  try {
    morvel_test::RawConnection late(server.port());
    late.send("GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(late.read_to_close(5s));
    EXPECT_EQ(late.received, "");
  } catch (const std::runtime_error&) {
    // refused: the listener is closed already
  }

  const auto reply = busy.read_reply();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "done");
  EXPECT_FALSE(reply.keep_alive);
  for (const auto& c : idle) EXPECT_EQ(c->read_some(), "");  // closed by the server
  EXPECT_EQ(server.finished(2s), std::optional<bool>(true));

  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket late(ioc);
  boost::system::error_code ec;
  late.connect({boost::asio::ip::address_v4::loopback(), server.port()}, ec);
  EXPECT_TRUE(ec) << "a connection was accepted after the shutdown";
}

TEST_P(GracefulShutdown, GivesUpAfterTheGrace) {
  Shared s;
  ServerOptions o = options();
  o.shutdown_grace = 200ms;
  TestServer server(make_streams_app(s), o);
  morvel_test::Client stuck(server.port());
  stuck.write_request({"GET", "/stuck", {}, std::nullopt});
  s.slow_started.get_future().wait();
  const auto began = std::chrono::steady_clock::now();
  stop(server, s);
  EXPECT_EQ(server.finished(3s), std::optional<bool>(false));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_EQ(stuck.read_some(), "");
}

INSTANTIATE_TEST_SUITE_P(Loops, GracefulShutdown, ::testing::Values(std::size_t{0}, std::size_t{3}));

}  // namespace
