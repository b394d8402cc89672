#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include "morvelnet/rewrite.hpp"
#include "support/relay_fixture.hpp"

namespace morvelnet::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string k_forged =
    "Tailscale-User-Login: evil@example.com\r\ntailscale-user-name: Evil\r\n"
    "TAILSCALE-USER-PROFILE-PIC: http://evil/\r\nTailscale-Funnel-Request: ?1\r\n"
    "X-Forwarded-For: 8.8.8.8\r\nMorvel-Relay-Secret: guessed\r\n";

struct Expected {
  const char* source;
  const char* login;  // "" : no identity headers at all
  const char* name;
  const char* pic;
};
const Expected k_callers[] = {
    {"127.0.0.2", "dj@example.com", "DJ Example", "https://example.com/dj.png"},
    {"127.0.0.3", "", "", ""},  // a tagged device
    {"127.0.0.4", "", "", ""},  // who-is fails
};

void expect_identity(const RecordingUpstream::Seen& seen, const Expected& e, const char* proto) {
  SCOPED_TRACE(e.source);
  EXPECT_EQ(seen.count("tailscale-user-login"), *e.login ? 1u : 0u);
  EXPECT_EQ(seen.count("tailscale-user-name"), *e.login ? 1u : 0u);
  EXPECT_EQ(seen.count("tailscale-user-profile-pic"), *e.pic ? 1u : 0u);
  EXPECT_EQ(seen.header("tailscale-user-login"), e.login);
  EXPECT_EQ(seen.header("tailscale-user-name"), e.name);
  EXPECT_EQ(seen.header("tailscale-user-profile-pic"), e.pic);
  EXPECT_EQ(seen.count("tailscale-funnel-request"), 0u);
  EXPECT_EQ(seen.header("x-forwarded-for"), e.source);
  EXPECT_EQ(seen.count("x-forwarded-for"), 1u);
  EXPECT_EQ(seen.header("x-forwarded-proto"), proto);
  EXPECT_EQ(seen.header("x-forwarded-host"), "tavernel.tail-x.ts.net");
  EXPECT_EQ(seen.header("host"), "tavernel.tail-x.ts.net");
  EXPECT_EQ(seen.count("morvel-relay-secret"), 1u);
  EXPECT_EQ(seen.header("morvel-relay-secret"), "s3cret");
}

using Relay = RelayFixture;

TEST_F(Relay, CallersGetTheirRealIdentityWhateverTheySent) {
  nlohmann::json scenario = running_scenario();
  add_certificate(scenario, dir);
  start_relay(scenario);
  ASSERT_EQ(relay->ports().size(), 2u) << "port 443 opens when the tailnet issues certificates";

  for (const auto& caller : k_callers) {
    Client client(caller.source, port);
    const auto reply = client.request("/api/me?x=1", k_forged);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "ok");
    const auto seen = upstream->requests().back();
    EXPECT_EQ(seen.target, "/api/me?x=1");
    expect_identity(seen, caller, "http");
  }

  // The same over TLS on the port that stands for 443.
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  for (const auto& caller : k_callers) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
    stream.next_layer().open(asio::ip::tcp::v4());
    stream.next_layer().bind({asio::ip::make_address(caller.source), 0});
    stream.next_layer().connect({asio::ip::address_v4::loopback(), relay->ports()[1]});
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::empty_body> req{http::verb::get, "/api/me", 11};
    req.set(http::field::host, "tavernel.tail-x.ts.net");
    req.set("Tailscale-User-Login", "evil@example.com");
    req.set("Morvel-Relay-Secret", "guessed");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
    expect_identity(upstream->requests().back(), caller, "https");
    // A long answer over TLS on the same connection.
    req.target("/big/300000");
    http::write(stream, req);
    http::response<http::string_body> big;
    http::read(stream, buffer, big);
    EXPECT_TRUE(big.body() == big_body(300000)) << "the long answer arrived whole and in order";
  }
}

// The end of the handshake and two requests reach the relay in one piece: the second request waits
// inside the TLS library, not on the socket, and must be answered at once all the same.
TEST_F(Relay, TlsRecordsThatArriveTogetherAreAllAnswered) {
  nlohmann::json scenario = running_scenario();
  add_certificate(scenario, dir);
  start_relay(scenario);
  ASSERT_EQ(relay->ports().size(), 2u);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), relay->ports()[1]});
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A client whose bytes we send ourselves, so that they leave in the writes chosen here.
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // owned by the connection from here
  SSL_set_connect_state(ssl.get());
  char chunk[16384];
  const auto flush = [&] {
    for (int n; (n = BIO_read(out, chunk, sizeof chunk)) > 0;) asio::write(socket, asio::buffer(chunk, n));
  };
  const auto feed = [&] {
    const ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;  // closed, or nothing within the limit
    BIO_write(in, chunk, static_cast<int>(n));
    return true;
  };
  while (SSL_do_handshake(ssl.get()) != 1) {
    flush();
    ASSERT_TRUE(feed()) << "the handshake didn't end";
  }
  const std::string request = "GET /api/me HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n\r\n";
  SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  flush();  // the handshake's last message and both requests: one write
  std::string plain;
  const auto answers = [&] {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = plain.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  while (answers() < 2 && feed()) {
    for (int n; (n = SSL_read(ssl.get(), chunk, sizeof chunk)) > 0;) plain.append(chunk, n);
  }
  EXPECT_EQ(answers(), 2u) << plain;
}

// Long bodies both ways over TLS on one connection: an upload of many records, then an answer far
// larger than the two sockets hold, to a caller that waits before reading it (the relay's writes
// wait for room meanwhile), then a short request again, after another caller left in the middle of
// such an answer.
TEST_F(Relay, TlsBodiesPassWholeBothWays) {
  nlohmann::json scenario = running_scenario();
  add_certificate(scenario, dir);
  start_relay(scenario);
  ASSERT_EQ(relay->ports().size(), 2u);
  TlsClient client("127.0.0.2", relay->ports()[1]);
  ASSERT_FALSE(client.handshake_error()) << client.handshake_error().message();
  const std::string head = "Host: tavernel.tail-x.ts.net\r\n";

  const std::string upload = big_body(3'000'000);
  client.send("POST /echo HTTP/1.1\r\n" + head + "Content-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload);
  const auto echoed = client.read();
  EXPECT_EQ(echoed.status, 200u);
  EXPECT_TRUE(echoed.body == upload) << "the upload reached the server whole and in order";

  constexpr std::size_t k_long = 24'000'000;
  client.send("GET /big/" + std::to_string(k_long) + " HTTP/1.1\r\n" + head + "\r\n");
  std::this_thread::sleep_for(300ms);
  const auto big = client.read();
  EXPECT_EQ(big.status, 200u);
  EXPECT_TRUE(big.body == big_body(k_long)) << "the long answer arrived whole and in order";

  {
    // Another caller leaves in the middle of a long answer: its connection ends, nothing else does.
    TlsClient leaver("127.0.0.2", relay->ports()[1]);
    leaver.send("GET /big/" + std::to_string(k_long) + " HTTP/1.1\r\n" + head + "\r\n");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(eventually([&] { return relay->connections() == 1; }, 20s)) << "the leaver's connection ended";
  const auto after = client.request("/api/me");
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.body, "ok");
}

// The login the server saw on the latest relayed request ("(none)" without one).
std::string last_login(RecordingUpstream& upstream) {
  const auto seen = upstream.requests().back();
  return seen.count("tailscale-user-login") == 1 ? seen.header("tailscale-user-login") : "(none)";
}

// The phone's plain, TLS and event-stream connections, each with a request answered as dj@example.com.
struct HeldConnections {
  HeldConnections(RecordingUpstream& upstream, std::uint16_t plain_port, std::uint16_t tls_port)
      : plain("127.0.0.2", plain_port), secure("127.0.0.2", tls_port), events("127.0.0.2", plain_port) {
    EXPECT_EQ(plain.request("/").status, 200u);
    EXPECT_EQ(last_login(upstream), "dj@example.com");
    EXPECT_FALSE(secure.handshake_error()) << secure.handshake_error().message();
    EXPECT_EQ(secure.request("/").status, 200u);
    EXPECT_EQ(last_login(upstream), "dj@example.com");
    events.send("GET /events?every=100 HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n\r\n");
    char some[64];
    events.socket().read_some(asio::buffer(some));
  }
  void expect_closed() {
    EXPECT_TRUE(plain.closed_within(2s));
    EXPECT_TRUE(secure.closed_within(2s));
    EXPECT_TRUE(events.closed_within(2s));
  }
  Client plain;
  TlsClient secure;
  Client events;
};

// A logout ends every connection of the run, plain and TLS, an event stream included: those that
// carry an identity carry the old sign-in's. Until the node is seen signed in again nobody has
// one; then the new sign-in's users do, on connections made in between too.
TEST_F(Relay, ALogoutEndsEveryConnectionAndIdentitiesWaitForTheNextSignIn) {
  nlohmann::json scenario = running_scenario();
  add_certificate(scenario, dir);
  start_relay(scenario);
  ASSERT_EQ(relay->ports().size(), 2u);
  ASSERT_EQ(node->status().state, "running");
  const auto login = [&] { return last_login(*upstream); };
  HeldConnections held(*upstream, port, relay->ports()[1]);

  ASSERT_NO_THROW(node->logout());
  held.expect_closed();
  EXPECT_TRUE(eventually([&] { return upstream->streams_closed() == 1; })) << "the stream ended on the server too";

  ASSERT_EQ(node->status().state, "needs-login");
  Client between("127.0.0.2", port);
  EXPECT_EQ(between.request("/").status, 200u);
  EXPECT_EQ(login(), "(none)");
  TlsClient secure_between("127.0.0.2", relay->ports()[1]);
  ASSERT_FALSE(secure_between.handshake_error());
  EXPECT_EQ(secure_between.request("/").status, 200u);
  EXPECT_EQ(login(), "(none)");

  // Signed in again as another user.
  scenario["whois"] = {{"127.0.0.2",
                        {{"Node", {{"Tags", nullptr}}},
                         {"UserProfile", {{"LoginName", "other@example.com"}, {"DisplayName", "Other"}}}}}};
  dir.write("scenario.json", scenario.dump());
  ASSERT_EQ(node->status().state, "running");
  EXPECT_EQ(between.request("/").status, 200u);
  EXPECT_EQ(login(), "other@example.com");
  EXPECT_EQ(secure_between.request("/").status, 200u);
  EXPECT_EQ(login(), "other@example.com");
}

// The tailnet's own tools sign the node in as another account, or out: every connection that
// carries the old login ends, as at a logout, and new requests carry the new one.
TEST_F(Relay, ALoginChangedByTheDaemonAloneEndsEveryConnection) {
  nlohmann::json scenario = running_scenario();
  add_certificate(scenario, dir);
  start_relay(scenario);
  ASSERT_EQ(relay->ports().size(), 2u);
  nlohmann::json alt = scenario;
  alt["status"]["User"]["7"]["LoginName"] = "alt@example.com";
  alt["whois"] = {{"127.0.0.2",
                   {{"Node", {{"Tags", nullptr}}}, {"UserProfile", {{"LoginName", "alt@example.com"}, {"DisplayName", "Alt"}}}}}};
  nlohmann::json signed_out = scenario;
  signed_out["status"] = {{"BackendState", "NeedsLogin"}, {"AuthURL", "https://login.example/a/2"}};
  const struct {
    const char* what;
    const nlohmann::json& scenario;
    const char* login_after;
  } changes[] = {{"another account", alt, "alt@example.com"}, {"signed out", signed_out, "(none)"}};
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    dir.write("scenario.json", scenario.dump());
    node->status();
    HeldConnections held(*upstream, port, relay->ports()[1]);

    dir.write("scenario.json", change.scenario.dump());
    node->status();
    held.expect_closed();
    TlsClient again("127.0.0.2", relay->ports()[1]);
    ASSERT_FALSE(again.handshake_error());
    EXPECT_EQ(again.request("/").status, 200u);
    EXPECT_EQ(last_login(*upstream), change.login_after);
  }
}

// A login or name of any length gets an answer: passed on while a header can carry it (the server
// then answers), else refused here with 431, never a connection that ends without one.
TEST_F(Relay, ALoginTooLongForAHeaderIsAnswered431) {
  start_relay();
  for (const std::size_t length : {6'000u, 100'000u}) {
    nlohmann::json scenario = running_scenario();
    scenario["whois"] = {{"127.0.0.2",
                          {{"Node", {{"Tags", nullptr}}},
                           {"UserProfile", {{"LoginName", std::string(length, 'd') + "@example.com"}, {"DisplayName", "DJ"}}}}}};
    dir.write("scenario.json", scenario.dump());
    node->status();
    Client phone("127.0.0.2", port);
    const auto reply = phone.request("/");
    EXPECT_EQ(reply.status, length < k_identity_value_limit ? 200u : 431u) << length;
  }
  Client after("127.0.0.2", port);
  EXPECT_EQ(after.request("/").status, 431u) << "the relay goes on";
}

TEST_F(Relay, WithoutASecretNoneIsSentAndACallersIsRemoved) {
  start_relay(running_scenario(), "");
  Client client("127.0.0.2", port);
  EXPECT_EQ(client.request("/", "morvel-relay-secret: planted\r\n").status, 200u);
  EXPECT_EQ(upstream->requests().back().count("morvel-relay-secret"), 0u);
}

TEST_F(Relay, AnEventStreamFlowsPieceByPiece) {
  start_relay();
  Client client("127.0.0.2", port);
  const auto sent = Clock::now();
  client.send("GET /events HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n\r\n");
  http::response_parser<http::buffer_body> p;
  beast::flat_buffer buffer;
  http::read_header(client.socket(), buffer, p);
  EXPECT_EQ(p.get()[http::field::content_type], "text/event-stream");
  std::string seen;
  std::vector<Clock::duration> arrivals;
  while (arrivals.size() < 2) {
    char piece[256];
    p.get().body().data = piece;
    p.get().body().size = sizeof piece;
    beast::error_code ec;
    http::read_some(client.socket(), buffer, p, ec);
    ASSERT_TRUE(!ec || ec == http::error::need_buffer) << ec.message();
    const std::string got(piece, sizeof piece - p.get().body().size);
    if (got.empty()) continue;
    seen += got;
    arrivals.push_back(Clock::now() - sent);
  }
  EXPECT_EQ(seen, "data: 1\n\ndata: 2\n\n");
  // The upstream sends the second 2 s after the first: a relay that held the first would show it then.
  EXPECT_LT(arrivals[0], 1s) << "the first event waits for nothing";
  EXPECT_GT(arrivals[1], 1500ms) << "the second event comes when the upstream sends it";
}

TEST_F(Relay, UpstreamDownGivesTheFixed502AndRelayingResumes) {
  start_relay();
  const auto upstream_port = upstream->port();
  Client client("127.0.0.2", port);
  EXPECT_EQ(client.request("/").status, 200u);
  upstream->stop();
  for (int i = 0; i < 2; ++i) {
    const auto reply = client.request("/");
    EXPECT_EQ(reply.status, 502u);
    EXPECT_EQ(reply.body, "Tavernel isn't running on this computer right now.\n");
    EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(reply.keep_alive);
  }
  upstream = std::make_unique<RecordingUpstream>(upstream_port);
  EXPECT_EQ(client.request("/").status, 200u) << "the same caller connection goes on";
}

TEST_F(Relay, KeepAliveReusesOneUpstreamConnectionAndBodiesGoUp) {
  start_relay();
  Client client("127.0.0.2", port);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.request("/x" + std::to_string(i)).body, "ok");
  client.send("POST /echo HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(client.read().body, "hello");
  client.send("POST /echo HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(client.read().body, "abcde");
  client.send("POST /echo HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  client.send("hi");
  EXPECT_EQ(client.read().status, 100u);
  EXPECT_EQ(client.read().body, "hi");
  EXPECT_EQ(upstream->connections(), 1);
  const auto chunked = upstream->requests()[6];
  EXPECT_EQ(chunked.count("content-length") + chunked.count("transfer-encoding"), 1u);

  // HEAD and a big answer on the same connection.
  client.send("HEAD /big/1000 HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n\r\n");
  {
    http::response_parser<http::empty_body> p;
    p.skip(true);
    beast::flat_buffer b;
    http::read(client.socket(), b, p);
    EXPECT_EQ(p.get()[http::field::content_length], "1000");
  }
  const auto big = client.request("/big/8000000");
  EXPECT_EQ(big.body.size(), 8000000u);
  EXPECT_TRUE(big.body == big_body(8000000)) << "the long answer arrived whole and in order";
  EXPECT_EQ(upstream->connections(), 1);
}

TEST_F(Relay, AmbiguousOrBrokenRequestsGet400AndAClosedConnection) {
  start_relay();
  const char* heads[] = {
      "POST /echo HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nTransfer-Encoding: identity\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
      "GET / HTTP/1.1\r\n\r\n",
      "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n\r\n",
      "BROKEN\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nX: a\rb\r\n\r\n",
  };
  for (const char* head : heads) {
    Client client("127.0.0.2", port);
    client.send(head);
    const auto reply = client.read();
    EXPECT_EQ(reply.status, 400u) << head;
    EXPECT_TRUE(client.closed_within(2s)) << head;
  }
  Client huge("127.0.0.2", port);
  huge.send("GET / HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.read().status, 431u);
  EXPECT_TRUE(upstream->requests().empty()) << "nothing of these reached the server";

  // Invalid UTF-8 in a path passes as the bytes it is.
  Client odd("127.0.0.2", port);
  EXPECT_EQ(odd.request("/caf\xe9/\xff").status, 200u);
  EXPECT_EQ(upstream->requests().back().target, "/caf\xe9/\xff");
}

TEST_F(Relay, ACallerThatLeavesOrStallsAffectsNoOne) {
  start_relay();
  // Leaving mid-stream closes the upstream's stream too, at once, even while the stream is quiet
  // (an event every 20 s here, the server's keep-alive period).
  {
    Client leaving("127.0.0.2", port);
    leaving.send("GET /events?every=20000 HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n\r\n");
    char some[64];
    leaving.socket().read_some(asio::buffer(some));
  }
  const auto left = Clock::now();
  EXPECT_TRUE(eventually([&] { return upstream->streams_closed() == 1; }, 3s));
  EXPECT_LT(Clock::now() - left, 1s);

  // A caller that asks for a big answer and never reads holds a bounded amount; others go on.
  Client stalled("127.0.0.2", port);
  stalled.send("GET /big/50000000 HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  Client other("127.0.0.3", port);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(other.request("/").status, 200u);
}

}  // namespace
}  // namespace morvelnet::test
