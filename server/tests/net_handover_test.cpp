// Phone connections the tailnet helper hands over to the real `morvel serve`: who may hand one
// over, the identity they carry, the caps the server holds them to by its own counts, and their end
// with the helper run that handed them over.

#include "support/net_serve.hpp"

namespace {

using namespace net_serve;

// A helper that notes its run's secret and reaches the server only by handing connections over
// (neither its server socket nor its TCP address leads anywhere), with a cap of 2 per device. The
// stand-in knows a phone (127.0.0.2) and a tagged device on the loopback address.
class NetHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
    scenario["whois"] = {
        {"127.0.0.2", {{"Node", {{"Tags", nullptr}}}, {"UserProfile", {{"LoginName", "dj@example.com"}, {"DisplayName", "DJ"}}}}},
        {"127.0.0.1", {{"Node", {{"Tags", {"tag:server"}}}}, {"UserProfile", {{"LoginName", "tagged-devices"}}}}}};
    scenario_text = scenario.dump();
    f.fake(scenario_text);
    const fs::path secret_file = f.dir / "secret";
    f.start(f.script("handoff-only.sh", "echo \"$MORVEL_NET_SECRET\" > '" + secret_file.string() +
                                            "'\nMORVEL_NET_SERVER_SOCKET=/nonexistent/server.sock exec '" +
                                            (f.dir / "helper.sh").string() + "' \"$@\" --upstream http://127.0.0.1:1\n"),
            "morvel=info,morvel_core=info", {"MORVEL_NET_LIMITS=per_peer=2"});
    f.net_until([](const auto& d) { return state_of(d) == "running"; });
    relay = relay_port(f);
    ASSERT_NE(relay, 0);
    secret = morvel_test::read_file(secret_file);
    ASSERT_FALSE(secret.empty());
    secret.pop_back();
    forged = "Tailscale-User-Login: mallory@example.com\r\nTailscale-User-Name: M\r\n"
             "X-Forwarded-For: 100.64.0.9\r\nTailscale-Funnel-Request: ?1\r\nMorvel-Relay-Secret: " +
             secret + "\r\n";
  }
  // Whether the server takes a connection handed over by hand with the run's secret, as by a
  // helper that had begun `logouts` logouts, its node signed in as `signed_in_as`.
  bool taken_by_hand(int logouts = 0, const char* signed_in_as = "dj@example.com") const {
    const auto pair = tcp_pair();
    const int control = connect_unix(handoff);
    const nlohmann::json record = {{"secret", secret},
                                   {"peer", "127.0.0.2"},
                                   {"hosts", {"tavernel.tail-x.ts.net"}},
                                   {"logouts", logouts},
                                   {"signed_in_as", signed_in_as}};
    const char answer = hand_over(control, record.dump(), {pair.far});
    ::close(pair.far);
    ::close(control);
    ::close(pair.phone);
    return answer == 'k';
  }
  NetServe f;
  std::string scenario_text;
  const fs::path handoff = f.dir / "data" / "relay" / "handoff.sock";
  unsigned short relay = 0;
  std::string secret;
  // A phone's forged identity, forwarding and secret headers.
  std::string forged;
};

TEST_F(NetHandover, ThePhonesForgedHeadersAreDroppedOnEveryRequestOfTheKeptConnection) {
  const int phone = connect_from("127.0.0.2", relay);
  ASSERT_GE(phone, 0);
  for (int i = 0; i < 2; ++i) {
    send_raw(phone, "GET /api/me HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n" + forged + "\r\n");
    const auto me = read_reply(phone);
    EXPECT_EQ(me.status, 200u) << me.head;
    EXPECT_NE(me.body.find(R"({"login":"dj@example.com","name":"DJ")"), std::string::npos) << me.body;
  }
  // Another site's name is refused there too.
  send_raw(phone, "GET /api/tracks HTTP/1.1\r\nHost: rebound.example\r\nOrigin: http://rebound.example\r\n\r\n");
  EXPECT_EQ(read_reply(phone).status, 421u);
  ::close(phone);
}

TEST_F(NetHandover, TheHelpersCapPerDeviceHoldsForConnectionsItHandedOver) {
  // A third from the phone waits for none.
  std::vector<int> kept;
  EXPECT_EQ(kept_from("127.0.0.2", relay, kept), 200u);
  EXPECT_EQ(kept_from("127.0.0.2", relay, kept), 200u);
  EXPECT_EQ(kept_from("127.0.0.2", relay, kept), 503u);
  for (const int fd : kept) ::close(fd);
}

TEST_F(NetHandover, ADeviceOnTheLoopbackAddressIsNoLocalCaller) {
  // Sending this computer's own Host, it is refused as by the relay (that address isn't the node's).
  const int looped = connect_from("127.0.0.1", relay);
  ASSERT_GE(looped, 0);
  send_raw(looped, "GET /api/me HTTP/1.1\r\nHost: 100.64.0.1\r\n" + forged + "\r\n");
  const auto not_local = read_reply(looped);
  EXPECT_EQ(not_local.status, 403u) << not_local.head;
  EXPECT_NE(not_local.body.find("not_signed_in"), std::string::npos) << not_local.body;
  send_raw(looped, "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) + "\r\n" + forged + "\r\n");
  const auto own_host = read_reply(looped);
  EXPECT_EQ(own_host.status, 421u) << own_host.head;
  EXPECT_NE(own_host.body.find("wrong_host"), std::string::npos) << own_host.body;
  ::close(looped);
}

TEST_F(NetHandover, OnlyAWellFormedRecordWithTheRunsSecretAndOneConnectedTcpSocketIsTaken) {
  EXPECT_EQ(mode_of(handoff) & 07777, 0600u);
  // The connection that came with any other is closed.
  const nlohmann::json good = {{"secret", secret},
                               {"peer", "100.64.0.9"},
                               {"hosts", {"127.0.0.1"}},
                               {"logouts", 0},
                               {"signed_in_as", "dj@example.com"}};
  const auto with = [&](const char* key, nlohmann::json value) {
    auto doc = good;
    doc[key] = std::move(value);
    return doc.dump();
  };
  enum class Sent { connection, two, listening, unconnected, udp };
  const struct {
    const char* what;
    std::string record;
    Sent sent;
    bool over_relay_socket;
    unsigned status;  // of the phone's request afterwards; 0: its connection was closed
  } cases[] = {
      {"no identity", good.dump(), Sent::connection, false, 403},
      {"identity", with("identity", {{"login", "dj@example.com"}, {"name", "DJ"}}), Sent::connection, false, 200},
      {"a control character in the name (replaced)", with("identity", {{"login", "dj@example.com"}, {"name", "D\rJ"}}),
       Sent::connection, false, 200},
      {"wrong secret", with("secret", std::string(64, 'a')), Sent::connection, false, 0},
      {"no secret", nlohmann::json{{"peer", "100.64.0.9"}, {"hosts", {"127.0.0.1"}}}.dump(), Sent::connection, false, 0},
      {"the old line format", "morvel-handoff 1\nsecret " + secret + "\npeer 100.64.0.9\n", Sent::connection, false, 0},
      {"oversize", with("pad", std::string(40000, 'x')), Sent::connection, false, 0},
      {"two connections", good.dump(), Sent::two, false, 0},
      {"a listening socket", good.dump(), Sent::listening, false, 0},
      {"a socket never connected", good.dump(), Sent::unconnected, false, 0},
      {"a UDP socket", good.dump(), Sent::udp, false, 0},
      {"over the relay's socket", good.dump(), Sent::connection, true, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each from a device of its own: the server's cap per device (2 here) never meets the last
    // case's connection while it closes.
    std::string record = c.record;
    if (const auto at = record.find("100.64.0.9"); at != std::string::npos) {
      record.replace(at, 10, "100.64.1." + std::to_string(i + 1));
    }
    const auto first = tcp_pair();
    const auto extra = tcp_pair();
    ASSERT_GE(first.far, 0);
    ASSERT_GE(extra.far, 0);
    const int control = connect_unix(c.over_relay_socket ? f.dir / "data" / "relay" / "server.sock" : handoff);
    ASSERT_GE(control, 0);
    int odd = -1;
    if (c.sent == Sent::listening || c.sent == Sent::unconnected) {
      odd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      ::inet_pton(AF_INET, "127.0.0.1", &any.sin_addr);
      if (c.sent == Sent::listening) {
        ASSERT_EQ(::bind(odd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        ASSERT_EQ(::listen(odd, 1), 0);
      }
    } else if (c.sent == Sent::udp) {
      odd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    std::vector<int> fds{odd >= 0 ? odd : first.far};
    if (c.sent == Sent::two) fds.push_back(extra.far);
    const char answer = hand_over(control, record, fds);
    EXPECT_EQ(answer == 'k', c.status != 0) << answer;
    for (const int fd : {first.far, extra.far, extra.phone, odd}) {
      if (fd >= 0) ::close(fd);
    }
    send_raw(first.phone, "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n" + forged + "\r\n");
    const auto r = read_reply(first.phone);
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    ::close(first.phone);
    ::close(control);
  }
  const std::string log = log_of(f.p);
  EXPECT_NE(log.find("reason=\"what came with it isn't a connected TCP socket\""), std::string::npos) << log;
  EXPECT_NE(log.find("refused a connection handed over on the helper's socket reason=\"the record doesn't carry the "
                     "running helper's secret\""),
            std::string::npos)
      << log;
}

TEST_F(NetHandover, AHandedOverConnectionEndsWithTheServer) {
  const int kept = connect_from("127.0.0.2", relay);
  ASSERT_GE(kept, 0);
  send_get(kept, "/api/me", "keep-alive");
  EXPECT_EQ(read_reply(kept).status, 200u);
  ::kill(f.p.pid, SIGTERM);
  EXPECT_EQ(morvel_test::wait_exit(f.p, 20s), 0) << log_of(f.p);
  EXPECT_TRUE(closed_within(kept, 1s));
  ::close(kept);
}

// A phone's connection comes to the server (its request answered) rather than through the relay,
// which leads nowhere here; tried for a while, as the helper reopens its gate at its next reads.
bool handed_over_soon(unsigned short relay) {
  return morvel_test::eventually([&] {
    const int phone = connect_from("127.0.0.2", relay);
    send_get(phone, "/api/me", "close");
    const bool answered = read_reply(phone).status == 200;
    ::close(phone);
    return answered;
  }, 20s, 200ms);
}

// Lines of the stand-in's journal that start with `entry`.
std::size_t journal_count(const NetServe& f, const std::string& entry) {
  const std::string journal = morvel_test::read_file(f.dir / "journal");
  std::size_t n = 0;
  for (std::size_t at = 0; (at = journal.find("\n" + entry, at)) != std::string::npos; ++at) ++n;
  return n + (journal.starts_with(entry) ? 1 : 0);
}

TEST_F(NetHandover, ALogoutEndsWhatTheRunHandedOverAndNothingIsTakenUntilTheNodeIsSignedInAgain) {
  const pid_t helper = f.helper_pid();
  const int kept = connect_from("127.0.0.2", relay);
  ASSERT_GE(kept, 0);
  send_get(kept, "/api/me", "keep-alive");
  EXPECT_EQ(read_reply(kept).status, 200u);
  EXPECT_EQ(f.logout().status, 202u);
  EXPECT_TRUE(closed_within(kept, 5s));
  ::close(kept);
  f.net_until([](const auto& d) { return state_of(d) == "needs-login"; });
  // An offer made before the helper read the logout is refused; the helper makes none until the
  // node is signed in again, and relays instead (its relay leads nowhere here).
  EXPECT_FALSE(taken_by_hand(0));
  const int refused = connect_from("127.0.0.2", relay);
  send_get(refused, "/api/me", "close");
  EXPECT_NE(read_reply(refused).status, 200u);
  ::close(refused);

  f.fake(scenario_text + "\n");  // signed in again
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  EXPECT_TRUE(handed_over_soon(relay));
  EXPECT_TRUE(taken_by_hand(1));
  EXPECT_EQ(f.helper_pid(), helper) << "the same helper run throughout";
}

// The helper and the server can't disagree about when handovers resume, whatever came between.
TEST_F(NetHandover, AfterTwoLogoutsHandoversResumeOnceSignedIn) {
  EXPECT_EQ(f.logout().status, 202u);
  f.net_until([](const auto& d) { return state_of(d) == "needs-login"; });
  EXPECT_EQ(f.logout().status, 202u);
  ASSERT_TRUE(morvel_test::eventually([&] { return journal_count(f, "login_interactive") == 2; }));
  f.fake(scenario_text + "\n");
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  EXPECT_TRUE(handed_over_soon(relay));
}

TEST_F(NetHandover, AfterALogoutWhileStatusReadsFailHandoversResumeOnceSignedIn) {
  nlohmann::json failing = nlohmann::json::parse(scenario_text);
  failing["status_error"] = "status: daemon went away";
  f.fake(failing.dump());
  f.net_until([](const auto& d) { return state_of(d) == "starting"; });
  EXPECT_EQ(f.logout().status, 202u);
  ASSERT_TRUE(morvel_test::eventually([&] { return journal_count(f, "login_interactive") == 1; }));
  f.fake(scenario_text + "\n");
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  EXPECT_TRUE(handed_over_soon(relay));
}

TEST_F(NetHandover, AfterALogoutAndAHelperRestartHandoversResumeOnceSignedIn) {
  EXPECT_EQ(f.logout().status, 202u);
  f.net_until([](const auto& d) { return state_of(d) == "needs-login"; });
  ::kill(f.helper_pid(), SIGKILL);
  const auto again = relay_port_of_run(f, 2);
  ASSERT_NE(again, 0);
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  EXPECT_TRUE(handed_over_soon(again));
}

// A logout that reaches a helper run at its very start, when the server may read the run's first
// line (from a status read before the helper read the logout) after it wrote the logout: handovers
// resume once the node is signed in again, for the rest of the run.
TEST_F(NetHandover, ALogoutAtAHelperRunsStartLetsHandoversResumeOnceSignedIn) {
  ::kill(f.helper_pid(), SIGKILL);
  // Once the server knows the run ended (409: no helper runs), posted again and again until the
  // next run takes one.
  ASSERT_TRUE(morvel_test::eventually([&] { return f.logout().status == 409u; }, 20s, 5ms));
  ASSERT_TRUE(morvel_test::eventually([&] { return f.logout().status == 202u; }, 30s, 5ms));
  ASSERT_TRUE(morvel_test::eventually([&] { return journal_count(f, "login_interactive") == 1; }, 20s))
      << morvel_test::read_file(f.dir / "journal");
  f.net_until([](const auto& d) { return state_of(d) == "needs-login"; });
  f.fake(scenario_text + "\n");  // signed in again
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  // The run opens its relay at its first "running" read: before the logout, or only now when the
  // logout came first.
  const auto again = relay_port_of_run(f, 2);
  ASSERT_NE(again, 0) << morvel_test::read_file(f.dir / "journal");
  EXPECT_TRUE(handed_over_soon(again));
  EXPECT_EQ(log_of(f.p).find("before it read the latest logout"), std::string::npos) << log_of(f.p);
}

// What the logout's 202 promises: from then on no request is answered as the sign-in it ends,
// whatever the helper had looked up before it read the logout. This helper reads its input only
// when the test lets it, and relays every connection: a connection it kept, and a new one, both
// still carry the old identity to the server after the 202.
TEST(NetLogout, NoRequestAfterTheAnswerIsAnsweredAsTheSignInItEnds) {
  NetServe f;
  f.fake(running_scenario(f));
  const fs::path through = f.dir / "let-input-through";
  f.start(f.script("slow-input.sh", "while IFS= read -r line; do\n  until [ -e '" + through.string() +
                                        "' ]; do sleep 0.05; done\n  printf '%s\\n' \"$line\"\ndone | '" +
                                        f.relay_only().string() + "' \"$@\"\n"));
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  const auto relay = relay_port(f);
  ASSERT_NE(relay, 0);
  std::vector<int> kept;
  ASSERT_EQ(kept_from("127.0.0.2", relay, kept), 200u);

  ASSERT_EQ(f.logout().status, 202u);
  send_get(kept.front(), "/api/me", "keep-alive");
  const auto on_kept = read_reply(kept.front());
  EXPECT_EQ(on_kept.status, 403u) << on_kept.head << on_kept.body;
  EXPECT_NE(on_kept.body.find("not_signed_in"), std::string::npos) << on_kept.body;
  const std::string fresh = from_device("127.0.0.2", relay, "/api/me");
  EXPECT_EQ(fresh.find("dj@example.com"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("not_signed_in"), std::string::npos) << fresh;

  f.dir.write("let-input-through", "");
  f.net_until([](const auto& d) { return state_of(d) == "needs-login"; });
  EXPECT_TRUE(closed_within(kept.front(), 5s)) << "the helper ends its connections once it reads the logout";
  ::close(kept.front());
}

// The tailnet's own tools sign the node in as another account, then out: what the run handed over
// carries the old login and ends (an event stream included), as at a logout, and offers looked up
// before are refused; handovers go on with the new login.
TEST_F(NetHandover, ALoginChangedByTheDaemonAloneEndsWhatTheRunHandedOver) {
  const auto me = [&](const int fd) {
    send_get(fd, "/api/me", "keep-alive");
    return read_reply(fd);
  };
  std::vector<int> kept;
  ASSERT_EQ(kept_from("127.0.0.2", relay, kept), 200u);
  ASSERT_EQ(kept_from("127.0.0.2", relay, kept, "/api/events"), 200u);

  nlohmann::json alt = nlohmann::json::parse(scenario_text);
  alt["status"]["User"]["7"]["LoginName"] = "alt@example.com";
  alt["whois"]["127.0.0.2"]["UserProfile"]["LoginName"] = "alt@example.com";
  f.fake(alt.dump());
  f.net_until([](const auto& d) { return d["login"] == "alt@example.com"; });
  for (const int fd : kept) EXPECT_TRUE(closed_within(fd, 5s));
  EXPECT_FALSE(taken_by_hand(0, "dj@example.com")) << "looked up before the change";
  EXPECT_TRUE(taken_by_hand(0, "alt@example.com"));
  int phone = -1;
  ASSERT_TRUE(morvel_test::eventually([&] {
    if (phone >= 0) ::close(phone);
    phone = connect_from("127.0.0.2", relay);
    const auto r = me(phone);
    return r.status == 200 && r.body.find("\"login\":\"alt@example.com\"") != std::string::npos;
  }, 20s, 200ms));

  nlohmann::json signed_out = alt;
  signed_out["status"] = {{"BackendState", "NeedsLogin"}, {"AuthURL", "https://login.example/a/2"}};
  f.fake(signed_out.dump());
  f.net_until([](const auto& d) { return state_of(d) == "needs-login"; });
  EXPECT_TRUE(closed_within(phone, 5s));
  EXPECT_FALSE(taken_by_hand(0, "alt@example.com"));
  EXPECT_FALSE(taken_by_hand(0, ""));
  ::close(phone);
  for (const int fd : kept) ::close(fd);
}

// The daemon refuses both ways out: the failure shows in /api/net and the log, and the node, still
// signed in, gets its handovers back.
TEST_F(NetHandover, ALogoutThatFailsIsSaidAndHandoversResume) {
  nlohmann::json refusing = nlohmann::json::parse(scenario_text);
  refusing["localapi"] = {{"logout", 500}, {"profiles", 500}};
  refusing["status"]["Self"]["TailscaleIPs"] = {"100.64.0.2"};  // shows once the helper read it
  f.fake(refusing.dump());
  f.net_until([](const auto& d) { return d["ip"] == "100.64.0.2"; });
  EXPECT_EQ(f.logout().status, 202u);
  const auto doc = f.net_until([](const auto& d) { return d["error"].is_string(); });
  const std::string said =
      "Couldn't sign this computer out of the tailnet: Tailscale refused. Try again, or sign out in Tailscale itself.";
  EXPECT_EQ(state_of(doc), "running") << doc;
  EXPECT_EQ(doc["error"], said) << doc;
  EXPECT_NE(log_of(f.p).find("WARN morvel::net: morvel-net reports a problem reason=\"" + said), std::string::npos)
      << log_of(f.p);
  EXPECT_TRUE(handed_over_soon(relay));
}

// The server keeps 40 connections here, 24 of them the helper's share; a device may hold 3. The
// stand-in knows a phone (127.0.0.2) and eight tagged devices.
class NetHandoverCaps : public ::testing::Test {
 protected:
  void SetUp() override {
    nlohmann::json scenario = nlohmann::json::parse(running_scenario(f));
    for (int i = 10; i <= 17; ++i) {
      tagged.push_back("127.0.0." + std::to_string(i));
      scenario["whois"][tagged.back()] = {{"Node", {{"Tags", {"tag:server"}}}}, {"UserProfile", {{"LoginName", "tagged-devices"}}}};
    }
    scenario["whois"]["127.0.0.2"] = {{"Node", {{"Tags", nullptr}}},
                                      {"UserProfile", {{"LoginName", "dj@example.com"}, {"DisplayName", "DJ"}}}};
    f.fake(scenario.dump());
    f.start(f.script("noting.sh", "echo \"$MORVEL_NET_SECRET\" > '" + secret_file.string() + "'\nexec '" +
                                      (f.dir / "helper.sh").string() + "' \"$@\"\n"),
            "morvel=info,morvel_core=info", {"MORVEL_NET_LIMITS=per_peer=3", "MORVEL_HTTP_MAX_CONNECTIONS=40"});
    f.net_until([](const auto& d) { return state_of(d) == "running"; });
    relay = relay_port_of_run(f, 1);
    ASSERT_NE(relay, 0);
  }
  void TearDown() override {
    for (const int fd : kept) ::close(fd);
  }
  std::string secret() const {
    std::string s = morvel_test::read_file(secret_file);
    if (!s.empty()) s.pop_back();
    return s;
  }
  // A connection handed over by hand with the run's secret, from `peer`: the phone's end, or -1
  // when the server didn't take it.
  int by_hand(const char* peer) const {
    const auto pair = tcp_pair();
    const int control = connect_unix(handoff);
    const nlohmann::json record = {{"secret", secret()},
                                   {"peer", peer},
                                   {"hosts", {"tavernel.tail-x.ts.net"}},
                                   {"logouts", 0},
                                   {"signed_in_as", "dj@example.com"}};
    const char answer = hand_over(control, record.dump(), {pair.far});
    ::close(pair.far);
    ::close(control);
    if (answer == 'k') return pair.phone;
    ::close(pair.phone);
    return -1;
  }
  // Fills the share through `relay`: the phone's three (an event stream among them; a fourth
  // refused), then three from each tagged device but the last, which finds the share full. Every
  // answer comes at once.
  void fill(unsigned short through) {
    EXPECT_EQ(kept_from("127.0.0.2", through, kept, "/api/events"), 200u);
    EXPECT_EQ(kept_from("127.0.0.2", through, kept), 200u);
    EXPECT_EQ(kept_from("127.0.0.2", through, kept), 200u);
    EXPECT_EQ(kept_from("127.0.0.2", through, kept), 503u);
    for (std::size_t d = 0; d + 1 < tagged.size(); ++d) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(kept_from(tagged[d].c_str(), through, kept), 403u) << tagged[d];
    }
    EXPECT_EQ(kept_from(tagged.back().c_str(), through, kept), 503u);
  }
  // Kills the helper; true when every connection it handed over closed.
  bool helper_killed() {
    ::kill(f.helper_pid(), SIGKILL);
    bool all = true;
    for (const int fd : kept) all = closed_within(fd, 5s) && all;
    for (const int fd : kept) ::close(fd);
    kept.clear();
    return all;
  }
  NetServe f;
  const fs::path secret_file = f.dir / "secret";
  const fs::path handoff = f.dir / "data" / "relay" / "handoff.sock";
  std::vector<std::string> tagged;
  unsigned short relay = 0;
  std::vector<int> kept;
};

TEST_F(NetHandoverCaps, AConnectionHandedOverPastTheFullShareIsAnswered503AtOnce) {
  fill(relay);
  // The server's own count: a connection handed over past the share is answered 503 at once.
  const int over = by_hand("100.64.0.9");
  ASSERT_GE(over, 0);
  send_get(over, "/api/me", "close");
  EXPECT_EQ(read_reply(over).status, 503u);
  ::close(over);
}

TEST_F(NetHandoverCaps, EveryConnectionAHelperRunHandedOverClosesWithItsEndEventStreamsIncluded) {
  fill(relay);
  EXPECT_TRUE(helper_killed());
}

TEST_F(NetHandoverCaps, TheNextRunFindsTheShareFreeAndThePhoneGetsThreeConnectionsNotSix) {
  fill(relay);
  ASSERT_TRUE(helper_killed());
  // The next run counts from nothing, and so may the server.
  const auto again = relay_port_of_run(f, 2);
  ASSERT_NE(again, 0);
  f.net_until([](const auto& d) { return state_of(d) == "running"; });
  fill(again);
}

TEST_F(NetHandoverCaps, TheServerHoldsEachDeviceToItsCapWhateverTheHelperCounts) {
  std::vector<int> by_peer;
  for (int i = 0; i < 3; ++i) {
    const int fd = by_hand("100.64.0.9");
    ASSERT_GE(fd, 0);
    send_get(fd, "/api/me", "keep-alive");
    EXPECT_EQ(read_reply(fd).status, 403u);
    by_peer.push_back(fd);
  }
  const int fourth = by_hand("100.64.0.9");
  ASSERT_GE(fourth, 0);
  send_get(fourth, "/api/me", "close");
  EXPECT_EQ(read_reply(fourth).status, 503u);
  ::close(fourth);
  for (const int fd : by_peer) ::close(fd);
  EXPECT_NE(log_of(f.p).find("too many connections handed over; answered 503"), std::string::npos) << log_of(f.p);
}

}  // namespace
