// A phone's requests through the tailnet helper to the real `morvel serve`: relayed (over the
// server's private Unix socket, or TCP without it) or handed over to the server, with the identity
// the helper looked up and nothing a caller claims for itself.

#include "support/net_serve.hpp"

namespace {

using namespace net_serve;

// config.toml can't be written (its temporary sibling's name is taken by a folder): the owner is
// allowed all the same, for this run.
class NetUnsavedLogin : public NetRunning {
 protected:
  void prepare() override { f.dir.write("config/config.toml.morvel-tmp/keep", "x"); }
};

TEST_F(NetUnsavedLogin, TheOwnerIsAllowedForThisRunWhenTheLoginCantBeSaved) {
  const auto logged = [&] {
    return log_of(f.p).find("couldn't save your login in config.toml login=dj@example.com") != std::string::npos;
  };
  EXPECT_TRUE(morvel_test::eventually(logged)) << log_of(f.p);
  EXPECT_EQ(morvel_test::read_file(f.dir / "config" / "config.toml").find("dj@example.com"), std::string::npos);
  const std::string phone = from_device("127.0.0.2", relay, "/api/me");
  EXPECT_NE(phone.find("200 OK"), std::string::npos) << phone;
}

TEST_F(NetUnsavedLogin, APhoneGetsTheIdentityTheHelperLookedUpAndATaggedDeviceNone) {
  const std::string phone = from_device("127.0.0.2", relay, "/api/me");
  EXPECT_NE(phone.find("200 OK"), std::string::npos) << phone;
  EXPECT_NE(phone.find(R"({"login":"dj@example.com","name":"DJ Example")"), std::string::npos) << phone;
  EXPECT_NE(phone.find(R"("auth_mode":"tailscale")"), std::string::npos) << phone;
  const std::string tagged = from_device("127.0.0.3", relay, "/api/me");
  EXPECT_NE(tagged.find("403"), std::string::npos) << tagged;
  EXPECT_NE(tagged.find("not_signed_in"), std::string::npos) << tagged;
}

TEST_F(NetUnsavedLogin, AnEventReachesThePhonesStreamAsItHappens) {
  // An event goes through the relay as it happens, not when a buffer fills.
  const int stream = connect_from("127.0.0.2", relay);
  ASSERT_GE(stream, 0);
  send_get(stream, "/api/events", "keep-alive");
  const std::string head = read_until(stream, "\r\n\r\n");
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  const auto sent = Clock::now();
  const auto changed = morvel_test::request(
      f.port, {"POST", "/api/inbox/unskip", {{"Content-Type", "application/json"}}, R"({"folder":"Inbox","key":"none"})"});
  EXPECT_EQ(changed.status, 204u) << changed.body;
  const std::string event = read_until(stream, "tracks.changed");
  const auto took = Clock::now() - sent;
  ::close(stream);
  EXPECT_NE(event.find("tracks.changed"), std::string::npos) << event;
  EXPECT_LT(took, 1s) << "the event took " << std::chrono::duration<double, std::milli>(took).count() << " ms";
}

TEST_F(NetUnsavedLogin, ALocalProcessCantPlantAnIdentityNorARefusedVisit) {
  const auto forged = morvel_test::request(
      f.port, {"GET", "/api/me", {{"X-Forwarded-For", "100.64.0.9"}, {"Tailscale-User-Login", "mallory@example.com"},
                                  {"Morvel-Relay-Secret", std::string(64, 'a')}}, std::nullopt});
  EXPECT_EQ(forged.status, 403u) << forged.body;
  EXPECT_NE(forged.body.find("not_signed_in"), std::string::npos) << forged.body;
  EXPECT_EQ(morvel_test::request(f.port, {"GET", "/api/devices/last-denied", {}, std::nullopt}).body, "null");
}

TEST(NetServe, IdentitiesArriveAsTheProviderWroteThemAndNamesCantBreakLines) {
  NetServe f;
  nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
  scenario["whois"] = {
      {"127.0.0.2", {{"Node", {{"Tags", nullptr}}}, {"UserProfile", {{"LoginName", "dj@example.com"}, {"DisplayName", "DJ"}}}}},
      {"127.0.0.4",
       {{"Node", {{"Tags", nullptr}}},
        {"UserProfile", {{"LoginName", "=?utf-8?q?dj=40example.com?="}, {"DisplayName", "Mallory\r\nAllow me"}}}}}};
  f.start(f.fake(scenario.dump()));
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  const auto relay = relay_port(f);
  ASSERT_NE(relay, 0);
  const std::string reply = from_device("127.0.0.4", relay, "/api/me");
  EXPECT_NE(reply.find("403 Forbidden"), std::string::npos) << reply;
  EXPECT_NE(reply.find("login_not_allowed"), std::string::npos) << reply;
  const auto denied = nlohmann::json::parse(
      morvel_test::request(f.port, {"GET", "/api/devices/last-denied", {}, std::nullopt}).body);
  EXPECT_EQ(denied["login"], "=?utf-8?q?dj=40example.com?=");
  EXPECT_EQ(denied["name"], "Mallory\xEF\xBF\xBD\xEF\xBF\xBD" "Allow me");
}

// One phone path: handed over to the server, or relayed (a helper given no handoff socket), with
// the helper's limits and the server's times in `env`.
struct PhonePath {
  const char* name;
  bool handed_over;
  std::vector<std::string> env;
};

class NetPhonePath : public ::testing::TestWithParam<PhonePath> {
 protected:
  void SetUp() override {
    f.fake(running_scenario(f));
    f.start(GetParam().handed_over ? f.dir / "helper.sh" : f.relay_only(), "morvel=info,morvel_core=info",
            GetParam().env);
    f.net_until([](const auto& d) { return state_of(d) == "running"; });
    relay = relay_port(f);
    ASSERT_NE(relay, 0);
  }
  NetServe f;
  unsigned short relay = 0;
};

std::string path_name(const ::testing::TestParamInfo<PhonePath>& info) { return info.param.name; }

// The server drops a connection after 1 s without a request here (75 s normally). A connection
// handed over to the server is given the relay's idle time for phones. Relayed, the second run
// keeps the relay from dropping its server connection on time by itself: only the check before
// reuse stands between the phone and a 502.
using NetQuietPhone = NetPhonePath;
INSTANTIATE_TEST_SUITE_P(
    Paths, NetQuietPhone,
    ::testing::Values(PhonePath{"HandedOver", true, {"MORVEL_HTTP_IDLE_MS=1000", "MORVEL_NET_LIMITS="}},
                      PhonePath{"Relayed", false, {"MORVEL_HTTP_IDLE_MS=1000", "MORVEL_NET_LIMITS="}},
                      PhonePath{"RelayedKeepingItsServerConnection", false,
                                {"MORVEL_HTTP_IDLE_MS=1000", "MORVEL_NET_LIMITS=upstream_idle_ms=600000"}}),
    path_name);

TEST_P(NetQuietPhone, GetsTheServersAnswerAfterTheServerDroppedItsOwnConnection) {
  const int phone = connect_from("127.0.0.2", relay);
  ASSERT_GE(phone, 0);
  send_raw(phone, post("/api/inbox/unskip", k_unskip));
  EXPECT_EQ(read_reply(phone).status, 204u);
  // The phone sends its edit 1.6 s after the last one: longer than the server keeps a quiet
  // connection, which is what this wait lets happen.
  std::this_thread::sleep_for(1600ms);
  send_raw(phone, post("/api/inbox/unskip", k_unskip));
  const auto again = read_reply(phone);
  EXPECT_EQ(again.status, 204u) << again.head << again.body;
  ::close(phone);
}

TEST_P(NetQuietPhone, AHostThatIsntTheNodesIsAnotherSitesName) {
  const int phone = connect_from("127.0.0.2", relay);
  ASSERT_GE(phone, 0);
  // A page whose own name points at the node sends that name: refused before the server.
  send_raw(phone, "GET /api/tracks HTTP/1.1\r\nHost: rebound.example\r\nOrigin: http://rebound.example\r\n\r\n");
  const auto rebound = read_reply(phone);
  EXPECT_EQ(rebound.status, 421u) << rebound.body;
  // One rule on both paths: an address that isn't the node's is another site's name too; the
  // node's own address is the node.
  send_raw(phone, "GET /api/tracks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto literal = read_reply(phone);
  EXPECT_EQ(literal.status, 421u) << literal.body;
  EXPECT_NE(literal.body.find("wrong_host"), std::string::npos) << literal.body;
  send_raw(phone, "GET / HTTP/1.1\r\nHost: 100.64.0.2:80\r\n\r\n");
  EXPECT_EQ(read_reply(phone).status, 421u);
  send_raw(phone, "GET /api/me HTTP/1.1\r\nHost: 100.64.0.1\r\n\r\n");
  EXPECT_EQ(read_reply(phone).status, 200u);
  ::close(phone);
}

// A phone connection the server took over (its own read limit then holds), and one relayed (the
// relay's body limit).
using NetUpload = NetPhonePath;
INSTANTIATE_TEST_SUITE_P(
    Paths, NetUpload,
    ::testing::Values(PhonePath{"HandedOver", true, {"MORVEL_NET_LIMITS=body_ms=500", "MORVEL_HTTP_IO_MS=500"}},
                      PhonePath{"Relayed", false, {"MORVEL_NET_LIMITS=body_ms=500", "MORVEL_HTTP_IO_MS=500"}}),
    path_name);

TEST_P(NetUpload, ThatStopsHalfwayIsGivenUpAtTheLimitOnBothSides) {
  const int stalled = connect_from("127.0.0.2", relay);
  ASSERT_GE(stalled, 0);
  send_raw(stalled, "POST /api/inbox/unskip HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100\r\n\r\n{\"folder\":");
  EXPECT_TRUE(closed_within(stalled, 2500ms));
  ::close(stalled);
}

TEST_P(NetUpload, TooBigForTheServerIsRefusedByTheServerBeforeItIsSent) {
  const int big = connect_from("127.0.0.2", relay);
  ASSERT_GE(big, 0);
  send_raw(big, "POST /api/inbox/unskip HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\nContent-Type: application/json\r\n"
                "Content-Length: 20000000\r\nExpect: 100-continue\r\n\r\n");
  const auto refused = read_reply(big);
  EXPECT_EQ(refused.status, 413u) << refused.head;
  ::close(big);
}

// The first refusal of a kind is logged whole; what follows within the window (3 s here, a minute
// normally) is counted, on the handed-over path by the server and on the relayed one by the relay.
using NetRefusals = NetPhonePath;
INSTANTIATE_TEST_SUITE_P(Paths, NetRefusals,
                         ::testing::Values(PhonePath{"HandedOver", true, {"MORVEL_REFUSAL_WINDOW_MS=3000"}},
                                           PhonePath{"Relayed", false, {"MORVEL_REFUSAL_WINDOW_MS=3000"}}),
                         path_name);

TEST_P(NetRefusals, AreLoggedOnceThenCounted) {
  const bool handed_over = GetParam().handed_over;
  const int phone = connect_from("127.0.0.2", relay);
  ASSERT_GE(phone, 0);
  for (int i = 0; i < 200; ++i) {
    send_raw(phone, "GET /api/tracks HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    ASSERT_EQ(read_reply(phone).status, 421u) << i;
  }
  ::close(phone);
  // (The window may end while the requests still come: then more than one count, 199 in all.)
  const std::regex whole(handed_over ? "refused a handed-over request for another site's name host=evil\\.example"
                                     : "refused a request for another site's name from 127\\.0\\.0\\.2: Host evil\\.example");
  const std::regex counted(handed_over ? "for another site's name device=127\\.0\\.0\\.2 repeated=(\\d+)"
                                       : "for another site's name from 127\\.0\\.0\\.2 (\\d+) more times");
  const auto sum = [&](const std::string& log) {
    int n = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), counted), end; it != end; ++it) n += std::stoi((*it)[1]);
    return n;
  };
  morvel_test::eventually([&] { return sum(log_of(f.p)) >= 199; }, 30s, 50ms);
  const std::string log = log_of(f.p);
  EXPECT_EQ(sum(log), 199) << log;
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), whole), std::sregex_iterator()), 1) << log;
}

TEST(NetServe, ManyPhoneConnectionsLeaveTheComputersOwnCallersRoom) {
  // 1,300 connections through the relay, each with a request, from 30 tailnet addresses; the helper
  // may open as many descriptors as the server. Devices the tailnet knows (tagged ones here) are
  // handed over to the server; those it doesn't know are relayed.
  if (!enough_descriptors()) GTEST_SKIP() << "too few descriptors allowed here";
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "handed over" : "relayed");
    NetServe f;
    nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
    if (known) {
      for (int i = 1; i <= 30; ++i) {
        scenario["whois"]["127.1.0." + std::to_string(i)] = {{"Node", {{"Tags", {"tag:server"}}}},
                                                             {"UserProfile", {{"LoginName", "tagged-devices"}}}};
      }
    }
    f.start(f.fake(scenario.dump(), "ulimit -n 4096 2>/dev/null\n"));
    f.net_until([](const auto& d) { return state_of(d) == "running"; });
    const auto relay = relay_port(f);
    ASSERT_NE(relay, 0);
    std::vector<int> phones;
    for (int i = 0; i < 1300; ++i) {
      const std::string source = "127.1.0." + std::to_string(1 + i % 30);
      const int fd = connect_from(source.c_str(), relay);
      if (fd < 0) break;
      send_get(fd, "/api/me", "keep-alive");
      phones.push_back(fd);
    }
    EXPECT_EQ(phones.size(), 1300u);
    // The last phone's answer has come: every connection has been taken or refused. (Behind 1,299
    // others, on a loaded machine it may take longer than a read usually waits.)
    const timeval long_wait{90, 0};
    ::setsockopt(phones.back(), SOL_SOCKET, SO_RCVTIMEO, &long_wait, sizeof long_wait);
    const auto last = read_reply(phones.back());
    const auto sent = Clock::now();
    morvel_test::Client local(f.port, 5s);
    const auto me = local.send({"GET", "/api/me", {}, std::nullopt});
    EXPECT_EQ(me.status, 200u);
    EXPECT_LT(Clock::now() - sent, 2s);
    // The first phones reached the server (which refused them: they have no identity); the last
    // ones were told the relay is full.
    EXPECT_EQ(read_reply(phones.front()).status, 403u);
    EXPECT_EQ(last.status, 503u);
    for (const int fd : phones) ::close(fd);
  }
}

// A helper (a script) that only relays and says it runs, until told to stop; its secret noted.
class NetRelayScript : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path noted = f.dir / "secret";
    f.start(f.script("relay.sh", "echo \"$MORVEL_NET_SECRET\" > '" + noted.string() +
                                     "'\necho '{\"state\":\"running\",\"name\":\"tavernel.tail-x.ts.net\",\"ip\":\"100.64.0.1\","
                                     "\"login\":\"dj@example.com\",\"https\":false}'\nwhile [ ! -e '" +
                                     (f.dir / "stop").string() + "' ]; do sleep 0.05; done\nexit 1\n"));
    f.net_until([](const auto& d) { return state_of(d) == "running"; });
    key = morvel_test::read_file(noted);
    ASSERT_FALSE(key.empty());
    key.pop_back();
  }
  // What the helper sends for a phone, with the Host that the phone's page sent.
  morvel_test::Reply relayed(const std::string& host) {
    return morvel_test::request(f.port, {"GET", "/api/me", {{"Host", host}, {"X-Forwarded-For", "100.64.0.9"},
                                                            {"Tailscale-User-Login", "dj@example.com"},
                                                            {"Morvel-Relay-Secret", key}}, std::nullopt});
  }
  NetServe f;
  std::string key;
};

TEST_F(NetRelayScript, RelayedRequestsMustNameTheNode) {
  const struct {
    const char* host;
    unsigned status;
  } cases[] = {
      {"tavernel.tail-x.ts.net", 200}, {"Tavernel.Tail-X.TS.net.", 200}, {"tavernel", 200},
      {"tavernel:443", 200},           {"100.64.0.1:80", 200},           {"[fd7a:115c:a1e0::1]", 200},
      {"rebound.example", 421},        {"tavernel.tail-x.ts.net.rebound.example", 421},
      {"tavernel:8080", 200},          {"127.0.0.1:8686", 200},          {"tavernel:x", 421},
      {"", 421},
  };
  for (const auto& c : cases) {
    const auto r = relayed(c.host);
    EXPECT_EQ(r.status, c.status) << c.host << ": " << r.body;
    if (c.status == 421) {
      EXPECT_NE(r.body.find(R"("code":"wrong_host")"), std::string::npos) << r.body;
    }
  }
}

TEST_F(NetRelayScript, ADeadHelpersSecretSpeaksForNobodyThoughTheNextRunIsSecondsAway) {
  EXPECT_EQ(relayed("tavernel.tail-x.ts.net").status, 200u);
  f.dir.write("stop", "");
  f.net_until([](const auto& d) { return state_of(d) == "stopped"; });
  const auto after = relayed("tavernel.tail-x.ts.net");
  EXPECT_EQ(after.status, 403u) << after.body;
  EXPECT_NE(after.body.find("not_signed_in"), std::string::npos) << after.body;
}

// What a killed server leaves (its socket's folder, opened up since, and the socket's file), and
// a helper whose TCP address leads nowhere (a later --upstream wins) and which has no handoff
// socket: only the server's Unix socket reaches the server.
class NetUnixSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    f.fake(running_scenario(f));
    f.start(f.script("unix-only.sh", "MORVEL_NET_HANDOFF_SOCKET= exec '" + (f.dir / "helper.sh").string() +
                                         "' \"$@\" --upstream http://127.0.0.1:1\n"));
    f.net_until([](const auto& d) { return state_of(d) == "running"; });
    relay = relay_port(f);
    ASSERT_NE(relay, 0);
  }
  NetServe f;
  const fs::path folder = f.dir / "data" / "relay";
  const fs::path socket = folder / "server.sock";
  unsigned short relay = 0;
};

TEST_F(NetUnixSocket, ReplacesTheStaleOneInAFolderClosedToOthers) {
  EXPECT_EQ(mode_of(folder) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(mode_of(socket)));
  EXPECT_EQ(mode_of(socket) & 07777, 0600u);
}

TEST_F(NetUnixSocket, CarriesThePhonesRequests) {
  const std::string phone = from_device("127.0.0.2", relay, "/api/me");
  EXPECT_NE(phone.find("200 OK"), std::string::npos) << phone;
  EXPECT_NE(phone.find(R"("auth_mode":"tailscale")"), std::string::npos) << phone;
}

TEST_F(NetUnixSocket, ACallerWithoutTheHelpersSecretIsNeitherLocalNorBelieved) {
  for (const std::string extra : {"", "X-Forwarded-For: 100.64.0.9\r\nTailscale-User-Login: dj@example.com\r\n"}) {
    const int fd = connect_unix(socket);
    ASSERT_GE(fd, 0);
    send_raw(fd, "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n");
    const auto r = read_reply(fd);
    ::close(fd);
    EXPECT_EQ(r.status, 403u) << extra << r.head;
    EXPECT_NE(r.body.find("not_signed_in"), std::string::npos) << r.body;
  }
}

TEST_F(NetUnixSocket, TakesNoMoreThanTheRelaysShareOfTheServersConnections) {
  // 1,100 held open there leave this computer's own callers room.
  if (!enough_descriptors()) GTEST_SKIP() << "too few descriptors allowed here";
  std::vector<int> held;
  for (int i = 0; i < 1100; ++i) {
    const int fd = connect_unix(socket);
    if (fd < 0) break;
    held.push_back(fd);
  }
  EXPECT_EQ(held.size(), 1100u);
  morvel_test::eventually([&] { return log_of(f.p).find("holds all the connections it may") != std::string::npos; });
  EXPECT_NE(log_of(f.p).find("holds all the connections it may"), std::string::npos) << log_of(f.p);
  // Two callers, both kept.
  const auto sent = Clock::now();
  morvel_test::Client first(f.port, 5s);
  morvel_test::Client second(f.port, 5s);
  EXPECT_EQ(first.send({"GET", "/api/me", {}, std::nullopt}).status, 200u);
  EXPECT_EQ(second.send({"GET", "/api/me", {}, std::nullopt}).status, 200u);
  EXPECT_LT(Clock::now() - sent, 2s);
  for (const int fd : held) ::close(fd);
}

TEST_F(NetUnixSocket, GoesWithTheServer) {
  ::kill(f.p.pid, SIGTERM);
  EXPECT_EQ(morvel_test::wait_exit(f.p, 20s), 0) << log_of(f.p);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST(NetServe, WithoutItsSocketTheHelperRelaysOverTcp) {
  NetServe f;
  f.dir.write("data/relay", "a file where the socket's folder goes");
  f.start(f.fake(running_scenario(f)));
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  const auto relay = relay_port(f);
  ASSERT_NE(relay, 0);
  const std::string phone = from_device("127.0.0.2", relay, "/api/me");
  EXPECT_NE(phone.find("200 OK"), std::string::npos) << phone;
  const std::string log = log_of(f.p);
  EXPECT_NE(log.find("no Unix socket for morvel-net; it relays over TCP"), std::string::npos) << log;
  EXPECT_NE(log.find("relay: not a folder"), std::string::npos) << log;
}

}  // namespace
