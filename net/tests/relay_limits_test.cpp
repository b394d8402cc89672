// What the relay refuses and how long it waits: the node's own names only, bounded connections, time
// limits on every step, the server's own answer to "Expect: 100-continue", and kept server
// connections that the server closed.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/relay_fixture.hpp"

namespace morvelnet::test {
namespace {

using namespace std::chrono_literals;
using Relay = RelayFixture;

std::string get(const std::string& host) { return "GET /api/me HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }

TEST_F(Relay, OnlyTheNodesOwnNamesAndAddressesAreRelayed) {
  nlohmann::json scenario = running_scenario();
  scenario["status"]["Self"]["TailscaleIPs"] = {"100.64.0.1", "fd7a:115c:a1e0::1"};
  start_relay(scenario);
  const struct {
    const char* host;
    unsigned status;
  } cases[] = {
      {"tavernel.tail-x.ts.net", 200},  {"TAVERNEL.Tail-X.ts.net.", 200}, {"tavernel.tail-x.ts.net:80", 200},
      {"tavernel", 200},                {"tavernel:443", 200},            {"100.64.0.1", 200},
      {"100.64.0.1:80", 200},           {"[fd7a:115c:a1e0::1]", 200},     {"[FD7A:115C:A1E0:0::1]:443", 200},
      {"evil.example", 421},            {"tavernel.tail-x.ts.net.evil.example", 421},
      {"tavernel.tail-x.ts.net:8080", 200}, {"tavernel:x", 421},          {"100.64.0.1.nip.io", 421},
      {"127.0.0.1", 421},
      {"100.64.0.2", 421},              {"[fd7a:115c:a1e0::2]", 421},     {"tavernel.evil", 421},
  };
  for (const auto& c : cases) {
    const auto before = upstream->requests().size();
    Client client("127.0.0.2", port);
    client.send(get(c.host));
    const auto reply = client.read();
    EXPECT_EQ(reply.status, c.status) << c.host;
    EXPECT_EQ(upstream->requests().size() - before, c.status == 200 ? 1u : 0u) << c.host;
    if (c.status == 421) {
      EXPECT_NE(reply.body.find(R"("code":"wrong_host")"), std::string::npos) << reply.body;
      EXPECT_EQ(reply.body.find("tail-x"), std::string::npos) << "the node's name isn't told to a stranger";
    }
  }
}

TEST_F(Relay, ConnectionsPastItsLimitsGet503AndLeaveRoom) {
  RelayLimits limits;
  limits.connections = 3;
  limits.per_peer = 2;
  start_relay(running_scenario(), "s3cret", limits);
  std::vector<std::unique_ptr<Client>> open;
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    open.push_back(std::make_unique<Client>(source, port));
    EXPECT_EQ(open.back()->request("/").status, 200u) << source;
  }
  for (const char* source : {"127.0.0.2", "127.0.0.4"}) {  // past the peer's share, past the total
    Client refused(source, port);
    const auto reply = refused.read();
    EXPECT_EQ(reply.status, 503u) << source;
    EXPECT_TRUE(refused.closed_within(2s)) << source;
  }
  open.erase(open.begin());
  ASSERT_TRUE(eventually([&] { return relay->connections() == 2; }, 2s));
  Client admitted("127.0.0.4", port);
  EXPECT_EQ(admitted.request("/").status, 200u);
}

// A TLS caller over the caps is answered inside TLS, never in plain text. Once many such answers
// are under way, the next caller is closed before its handshake, with nothing sent.
TEST_F(Relay, TlsCallersPastItsLimitsAreAnsweredInsideTlsOrNotAtAll) {
  nlohmann::json scenario = running_scenario();
  add_certificate(scenario, dir);
  RelayLimits limits;
  limits.per_peer = 2;
  limits.handshake = 3000ms;
  start_relay(scenario, "s3cret", limits);
  ASSERT_EQ(relay->ports().size(), 2u);
  const auto tls_port = relay->ports()[1];
  std::vector<std::unique_ptr<TlsClient>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<TlsClient>("127.0.0.2", tls_port));
    ASSERT_FALSE(open.back()->handshake_error()) << open.back()->handshake_error().message();
    EXPECT_EQ(open.back()->request("/").status, 200u);
  }
  TlsClient over("127.0.0.2", tls_port);
  ASSERT_FALSE(over.handshake_error()) << over.handshake_error().message();
  const auto reply = over.request("/");
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(reply.body, "Too many connections to Tavernel; try again in a moment.\n");
  EXPECT_EQ(reply.headers.at("retry-after"), "5");
  EXPECT_TRUE(over.closed_within(2s));

  // Callers that send nothing hold every answer under way (they are accepted in order).
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<Client>("127.0.0.2", tls_port));
  Client next("127.0.0.2", tls_port);
  next.send("GET / HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n\r\n");
  std::string got;
  boost::system::error_code ec;
  for (char c; !ec;) {
    if (next.socket().read_some(boost::asio::buffer(&c, 1), ec) == 1) got += c;
  }
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  EXPECT_EQ(got, "");
}

TEST_F(Relay, EveryStepHasATimeLimitAndReleasesBothSides) {
  RelayLimits limits;
  limits.idle = limits.head = limits.body = limits.answer = limits.write = 300ms;
  start_relay(running_scenario(), "s3cret", limits);
  const struct {
    const char* what;
    std::string sent;
    unsigned status;  // the answer the caller gets, 0 for none
  } cases[] = {
      {"a caller that never sends", "", 0},
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: tavernel\r\n", 0},
      {"a stalled upload", "POST /echo HTTP/1.1\r\nHost: tavernel\r\nContent-Length: 100\r\n\r\n0123456789", 0},
      {"a server that never answers", get("tavernel").replace(4, 7, "/hang"), 504},
      {"a caller that never reads", get("tavernel").replace(4, 7, "/big/50000000"), 0},
  };
  for (const auto& c : cases) {
    const auto closed_before = upstream->streams_closed();
    Client client("127.0.0.2", port);
    if (!c.sent.empty()) client.send(c.sent);
    if (c.status != 0) {
      const auto reply = client.read();
      EXPECT_EQ(reply.status, c.status) << c.what;
      EXPECT_EQ(reply.body, "Tavernel didn't answer in time.\n") << c.what;
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return relay->connections() == 0; }, 3s)) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.what;
    if (c.status == 504) {
      EXPECT_EQ(upstream->streams_closed(), closed_before + 1) << c.what;
    }
  }
  // Nothing of the stalled upload reached the server as a request.
  for (const auto& seen : upstream->requests()) EXPECT_NE(seen.target, "/echo");
}

TEST_F(Relay, TheServerAnswersExpectContinueAndAClosedKeptConnectionIsNotUsed) {
  start_relay();
  // A body the server refuses is never sent: the caller gets the server's status, not 100 or 502.
  {
    Client client("127.0.0.2", port);
    client.send("POST /refuse HTTP/1.1\r\nHost: tavernel\r\nContent-Length: 20000000\r\nExpect: 100-continue\r\n\r\n");
    const auto reply = client.read();
    EXPECT_EQ(reply.status, 413u);
    EXPECT_EQ(reply.body, "too big\n");
    EXPECT_TRUE(client.closed_within(2s)) << "the caller may or may not send its body now";
  }
  // Without the expectation the body came anyway: a small one is dropped and the connection goes on.
  {
    Client client("127.0.0.2", port);
    client.send("POST /refuse HTTP/1.1\r\nHost: tavernel\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(client.read().status, 413u);
    EXPECT_EQ(client.request("/").status, 200u);
  }
  EXPECT_EQ(upstream->refused(), 2);

  // The server closes the kept connection while the caller is quiet: the next request, with a body,
  // goes on a fresh one and gets the server's answer.
  Client client("127.0.0.2", port);
  EXPECT_EQ(client.request("/a?then-close").status, 200u);
  const int connections = upstream->connections();
  std::this_thread::sleep_for(200ms);
  client.send("POST /echo HTTP/1.1\r\nHost: tavernel\r\nContent-Length: 5\r\n\r\nhello");
  const auto reply = client.read();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "hello");
  EXPECT_EQ(upstream->connections(), connections + 1);
}

}  // namespace
}  // namespace morvelnet::test
