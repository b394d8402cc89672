// The authentication step: identity header values, loopback hosts, what counts as a request from
// the Mac itself, the decision table through the real application, visits and log escaping.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "morvel_core/log.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

namespace {

using morvel::auth::header_value;
using morvel::auth::loopback_host;
using morvel_test::AppFixture;
using morvel_test::ConfigOptions;
using Json = nlohmann::json;

// The current helper run's relay secret, which only the helper the server started knows, and the
// name of the node it runs (relayed requests must be addressed to it).
const std::pair<std::string, std::string> secret{"Morvel-Relay-Secret", "s3cret-of-this-run"};
// Puts the shared Net state where a running helper would have left it, in one with() callback.
// Tests that expect a relayed login to be admitted call it before their first request; the
// mode-none test does without it.
void vouch(AppFixture& app) {
  app.state.net->with([](morvel::net::Net& n) {
    // The same string as the value half of `secret`, so a request that carries the pair matches,
    // and one with "guess" or a changed last byte doesn't.
    n.secret = secret.second;
    n.status.name = "tavernel.example.ts.net";
  });
}

// An absent result (nullopt) stands for a value that is empty after trimming or holds a byte
// outside printable ASCII. Encoded words are all or nothing: if one word is malformed or plain
// text is mixed in, the whole raw value comes back. Words are joined as bytes before UTF-8 is
// checked, so C3 ending one word and AB starting the next give one letter, and an underscore
// becomes a space. A replaced control character yields one U+FFFD however many bytes it took: E2
// 80 A8 is three bytes and one mark.
TEST(IdentityHeader, ValuesAreTrimmedAndEncodedWordsDecoded) {
  // The entry written as two adjacent literals is one string to the compiler. Written in one piece
  // it would contain two question marks and an equals sign in a row, which is a trigraph for #
  // wherever trigraphs are still honoured.
  const struct {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {"alice@example.com", "alice@example.com"},
      {"  \tALICE@example.com \t", "ALICE@example.com"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"=?utf-8?q?J=C3=BCrgen_M=c3=bcller?=", "J\u00fcrgen M\u00fcller"},
      {"=?UTF-8?Q?Zo=C3=AB?=", "Zo\u00eb"},
      {"=?utf-8?q?bad=ZZescape?=", "=?utf-8?q?bad=ZZescape?="},
      {"=?utf-8?q?=FF=FE?=", "=?utf-8?q?=FF=FE?="},                     // not UTF-8
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},                           // a run of words is joined
      {"=?utf-8?q?Zo=C3?=  \t=?utf-8?q?=AB_x?=", "Zo\u00eb x"},         // a character split across words
      {"=?utf-8?q?a?= b", "=?utf-8?q?a?= b"},                           // a word and plain text: as sent
      {"=?utf-8?q?a?= =?utf-8?q?=ZZ?=", "=?utf-8?q?a?= =?utf-8?q?=ZZ?="},
      {"=?utf-8?b?QWxpY2U=?=", "=?utf-8?b?QWxpY2U=?="},                 // base64 is not understood
      {"=?utf-8?q?" "?=", std::nullopt},                                // decodes to nothing
      {"=?utf-8?q?abc=4?=", "abc\ufffd"},                               // one digit at the end
      // Control characters that a name decodes to are replaced: no line break reaches a visit.
      {"=?utf-8?q?Mallory=0D=0AAllow_me?=", "Mallory\ufffd\ufffdAllow me"},
      {"=?utf-8?q?a=09b=7Fc=C2=85d=E2=80=A8e?=", "a\ufffdb\ufffdc\ufffdd\ufffde"},
      {"caf\xc3\xa9", std::nullopt},                                    // a byte above 126
      {"new\nline", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(header_value(c.raw), c.want) << c.raw;
}

TEST(LoopbackHost, NamesAndAddresses) {
  const struct {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true},      {"LocalHost:8686", true}, {"127.0.0.1", true},     {"127.8.9.10:1", true},
      {"[::1]:8686", true},     {"[::1]", true},          {"[::1", true},          {"[127.0.0.1]:80", true},
      {"::1", false},           {"localhost.", false},    {"", false},             {":8686", false},
      {"128.0.0.1", false},     {"evil.example", false},  {"[::ffff:127.0.0.1]", false},
      {"127.000.0.1", false},   {"localhost.evil:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_host(c.host), c.loopback) << c.host;
}

// A page under a foreign name that resolves to this node still sends that foreign name in Host, so
// names have to match the node's own, in full or by the first label alone. A literal address can't
// be such a name, so any address passes, loopback included. The whole host must parse as an
// address, which is why 100.64.0.1.nip.io fails, and a port must be numeric.
TEST(TailnetHost, TheNodesNamesAndAnyAddressButNoOtherName) {
  const struct {
    std::string host;
    bool node;
  } cases[] = {
      {"tavernel.tail-x.ts.net", true}, {"TAVERNEL.tail-x.TS.net.", true}, {"tavernel", true},
      {"tavernel:80", true},            {"tavernel.tail-x.ts.net:8686", true}, {"100.64.0.1", true},
      {"127.0.0.1:8686", true},         {"[fd7a:115c:a1e0::1]:443", true},  {"rebound.example", false},
      {"tavernel.tail-x.ts.net.rebound.example", false}, {"tavernel.evil", false}, {"tavernel:x", false},
      {"", false},                      {"[not-an-address]", false},       {"100.64.0.1.nip.io", false},
  };
  // The node name is given with its trailing dot, yet hosts match with or without one, unlike
  // "localhost." in the loopback table.
  for (const auto& c : cases) EXPECT_EQ(morvel::auth::tailnet_host(c.host, "tavernel.tail-x.ts.net."), c.node) << c.host;
  EXPECT_FALSE(morvel::auth::tailnet_host("tavernel", "")) << "no name before the first status";
}

// Backslashes are doubled so that escapes stay unambiguous: a real line break comes out as a
// backslash and n, while a backslash already in the text comes out as two. Other control
// characters and Unicode line separators become their code point in unpadded lowercase hex, as
// U+0085 gives 85 in braces. Printable non-ASCII letters pass unchanged.
TEST(LogSafe, NoControlCharacterOrLineBreakSurvives) {
  EXPECT_EQ(morvel::auth::log_safe("a\nb\r\tc"), "a\\nb\\r\\tc");
  EXPECT_EQ(morvel::auth::log_safe("\x1b[31mred"), "\\u{1b}[31mred");
  EXPECT_EQ(morvel::auth::log_safe("x\u2028y\u0085z"), "x\\u{2028}y\\u{85}z");
  EXPECT_EQ(morvel::auth::log_safe("back\\slash"), "back\\\\slash");
  EXPECT_EQ(morvel::auth::log_safe("J\u00fcrgen"), "J\u00fcrgen");
}

// Builds a request directly, with no server or socket, so peers that a loopback test connection
// couldn't have can be tried. A null `peer` leaves the request without one. Any other text must be
// a literal IP address, because make_address throws on the rest.
morvel::http::Request make_request(std::optional<std::string> peer, std::vector<std::pair<std::string, std::string>> fields) {
  morvel::http::Headers headers;
  for (auto& [n, v] : fields) headers.add(n, v);
  std::optional<morvel::http::Peer> p;
  if (peer) p = morvel::http::Peer{boost::asio::ip::make_address(*peer), 40000};
  return morvel::http::Request(morvel::http::Method::get, "GET", "/api/me", std::move(headers), p);
}

// Every condition has to hold at once: a loopback peer, a loopback Host, an Origin that is either
// absent or http(s) on a loopback host with any port, and no relay header. A relay header counts
// by its presence, even with an empty value and in any letter case; the standard Forwarded field
// isn't one of them. Host and Origin differ when unreadable: a bad Host refuses the request, a bad
// Origin is treated as absent, but an empty Origin or "null" refuses it.
TEST(IsLocal, PeerHostOriginAndRelayHeaders) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::optional<std::string> peer;
    Fields fields;
    bool local;
  } cases[] = {
      {"127.0.0.1", {{"Host", "127.0.0.1:8686"}}, true},
      {"127.0.0.5", {{"Host", "LOCALHOST"}}, true},
      {"::1", {{"Host", "[::1]:8686"}}, true},
      {"::ffff:127.0.0.1", {{"Host", "localhost"}}, false},  // a mapped address is not loopback
      {"192.168.1.20", {{"Host", "localhost"}}, false},
      {std::nullopt, {{"Host", "localhost"}}, false},
      {"127.0.0.1", {}, false},                                       // no Host
      {"127.0.0.1", {{"Host", "tavernel.example.ts.net"}}, false},
      {"127.0.0.1", {{"Host", "local\xc3\xa9host"}}, false},
      {"127.0.0.1", {{"Host", "localhost"}, {"Origin", "http://localhost:5173"}}, true},
      {"127.0.0.1", {{"Host", "localhost"}, {"Origin", "https://[::1]:8686"}}, true},
      {"127.0.0.1", {{"Host", "localhost"}, {"Origin", "null"}}, false},
      {"127.0.0.1", {{"Host", "localhost"}, {"Origin", ""}}, false},
      {"127.0.0.1", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, false},
      {"127.0.0.1", {{"Host", "localhost"}, {"Origin", "ftp://localhost"}}, false},
      {"127.0.0.1", {{"Host", "localhost"}, {"Origin", "http://\xc3\xa9vil"}}, true},  // unreadable Origin: absent
      {"127.0.0.1", {{"Host", "localhost"}, {"X-Forwarded-For", ""}}, false},
      {"127.0.0.1", {{"Host", "localhost"}, {"x-forwarded-host", "a"}}, false},
      {"127.0.0.1", {{"Host", "localhost"}, {"X-Forwarded-Proto", "https"}}, false},
      {"127.0.0.1", {{"Host", "localhost"}, {"Tailscale-User-Login", "a@b"}}, false},
      {"127.0.0.1", {{"Host", "localhost"}, {"Tailscale-Funnel-Request", "?1"}}, false},
      {"127.0.0.1", {{"Host", "localhost"}, {"Forwarded", "for=1.2.3.4"}}, true},
  };
  for (const auto& c : cases) {
    const auto req = make_request(c.peer, c.fields);
    std::string what = c.peer.value_or("no peer");
    // The cases have no name column, so the failure label is put together from the peer and all
    // fields.
    for (const auto& [n, v] : c.fields) what += " " + n + "=" + v;
    EXPECT_EQ(morvel::auth::is_local(req), c.local) << what;
  }
}

// Json::parse throws on anything that isn't JSON, so an unexpected plain-text answer fails the
// calling test at this point.
Json body(const morvel_test::Reply& r) { return Json::parse(r.body); }

TEST(RequireLogin, DecisionTable) {
  AppFixture app(ConfigOptions{{"alice@example.com"}, false, "", {}});
  vouch(app);
  const std::pair<std::string, std::string> relayed{"X-Forwarded-For", "100.64.0.7"};
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    // The expected login when `status` is 200, otherwise the expected error code.
    std::string login_or_code;
  } cases[] = {
      {"the Mac itself", {}, 200, "local"},
      {"localhost Host", {{"Host", "localhost:8686"}}, 200, "local"},
      {"relayed without a login", {relayed}, 403, "not_signed_in"},
      {"foreign Origin", {{"Origin", "https://evil.example"}}, 403, "not_signed_in"},
      {"allowed login in another case", {relayed, secret, {"Tailscale-User-Login", "  ALICE@Example.com "}}, 200,
       "ALICE@Example.com"},
      {"login header alone marks a relay", {secret, {"Tailscale-User-Login", "alice@example.com"}}, 200,
       "alice@example.com"},
      {"login without the relay secret", {relayed, {"Tailscale-User-Login", "alice@example.com"}}, 403, "not_signed_in"},
      {"login with another secret", {relayed, {"Morvel-Relay-Secret", "guess"}, {"Tailscale-User-Login", "alice@example.com"}},
       403, "not_signed_in"},
      {"secret with a byte changed", {relayed, {"Morvel-Relay-Secret", "s3cret-of-this-rum"}, {"Tailscale-User-Login", "alice@example.com"}},
       403, "not_signed_in"},
      {"encoded allowed login", {relayed, secret, {"Tailscale-User-Login", "=?utf-8?q?alice=40example.com?="}}, 200,
       "alice@example.com"},
      {"login not allowed", {relayed, secret, {"Tailscale-User-Login", "mallory@example.com"}}, 403, "login_not_allowed"},
      {"login with a non-ASCII byte", {relayed, secret, {"Tailscale-User-Login", "\xc3\xa4lice@example.com"}}, 403,
       "not_signed_in"},
  };
  for (const auto& c : cases) {
    const auto r = app.get("/api/me", c.headers);
    // Stops the test on a wrong status, because the key read below depends on it, and operator[]
    // on a const Json has no defined result for a missing key.
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const Json j = body(r);
    if (c.status == 200) {
      EXPECT_EQ(j["login"], c.login_or_code) << c.name;
    } else {
      EXPECT_EQ(j["error"]["code"], c.login_or_code) << c.name;
    }
  }
}

// The helper says how many logouts it had read when it looked the caller up: an identity from before
// the latest logout written to it may be the sign-in's that the logout ended.
TEST(RequireLogin, ARelayedIdentityLookedUpBeforeTheLatestLogoutIsNotBelieved) {
  AppFixture app(ConfigOptions{{"alice@example.com"}, false, "", {}});
  vouch(app);
  // With the count at 2, only the exact text "2" is believed. Lower, higher, signed,
  // trailing-character and missing values are all refused. The other tests leave this count alone,
  // and their relayed logins are admitted without the header.
  app.state.net->with([](morvel::net::Net& n) { n.logouts = 2; });
  const struct {
    std::optional<std::string> logouts;
    unsigned status;
  } cases[] = {{"2", 200}, {"1", 403}, {std::nullopt, 403}, {"2x", 403}, {"-2", 403}, {"3", 403}};
  for (const auto& c : cases) {
    // No X-Forwarded-For is needed, since the login header alone marks the request as relayed.
    std::vector<std::pair<std::string, std::string>> headers{secret, {"Tailscale-User-Login", "alice@example.com"}};
    if (c.logouts) headers.emplace_back("Morvel-Relay-Logouts", *c.logouts);
    const auto r = app.get("/api/me", headers);
    EXPECT_EQ(r.status, c.status) << c.logouts.value_or("none") << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(body(r)["error"]["code"], "not_signed_in") << c.logouts.value_or("none");
    }
  }
}

// The site a request asks for, as the standard names it: an HTTP/1.1 request without Host is a bad
// request (never taken for a caller who isn't local), and a target in absolute form names the site
// and the path itself. Each on the second request of a kept-alive connection.
TEST(RequireLogin, TheSiteAskedForComesFromHostOrTheAbsoluteTarget) {
  AppFixture app(ConfigOptions{{"alice@example.com"}, false, "", {}});
  // HTTP/1.1 keeps a connection open unless told otherwise, so this request has no Connection
  // field and the second one can follow on the same socket.
  const std::string first = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    std::string name;
    std::string second;
    std::string answer;  // how the second answer starts, and a text in it
    std::string holds;
  } cases[] = {
      {"HTTP/1.1 without Host", "GET /api/me HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", "no Host header"},
      {"HTTP/1.0 without Host", "GET /api/me HTTP/1.0\r\n\r\n", "HTTP/1.0 403 ", "not_signed_in"},
      {"absolute form", "GET http://127.0.0.1:8686/api/me?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 ",
       R"("login":"local")"},
      {"absolute form's host over Host", "GET HTTP://evil.example/api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 ", "not_signed_in"},
      {"absolute form with user information", "GET http://me@127.0.0.1/api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 ", "bad request target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection, because its second request is meant to end the one it uses.
    morvel_test::RawConnection conn(app.server.port());
    ASSERT_TRUE(conn.send(first));
    // The answer may arrive in pieces, so reads of up to 50 ms each are repeated until the login
    // shows up. Running out of time isn't checked here; the assertion on the status line below
    // reports it.
    morvel_test::eventually([&] {
      conn.read_up_to(1 << 16, std::chrono::milliseconds(50));
      return conn.received.find("\"local\"") != std::string::npos;
    });
    ASSERT_TRUE(conn.received.starts_with("HTTP/1.1 200 ")) << conn.received;
    // Without this, the checks below would look at the first answer's status line, and a case
    // expecting 200 could pass on it alone.
    conn.received.clear();
    ASSERT_TRUE(conn.send(c.second));
    // The cases expecting 200 or 403 over HTTP/1.1 ask for the connection to be closed, and
    // HTTP/1.0 closes by default, so reading to the close collects the complete second answer.
    conn.read_to_close(std::chrono::seconds(5));
    EXPECT_TRUE(conn.received.starts_with(c.answer)) << conn.received;
    EXPECT_NE(conn.received.find(c.holds), std::string::npos) << conn.received;
  }
}

// A method that changes something needs an Origin equal to the site asked for, or none at all; GET
// is exempt. Equality covers scheme, host and port with defaults filled in: on the tailnet name,
// https with :443 written out equals https without a port, while http with :443 is another origin.
// A loopback Origin on another port, enough for is_local, is refused for a POST. Mode none lifts
// the login requirement but not this rule.
TEST(RequireLogin, ChangesFromAnotherSitesPageAreRefusedForEveryCaller) {
  AppFixture app(ConfigOptions{{"alice@example.com"}, false, "", {}});
  AppFixture dev(ConfigOptions{{}, true, "", {}});
  vouch(app);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Host is set explicitly because the Origin in each relayed case is compared with it.
  const Fields relayed{{"Host", "tavernel.example.ts.net"},
                       {"X-Forwarded-For", "100.64.0.7"},
                       secret,
                       {"Tailscale-User-Login", "alice@example.com"}};
  // Takes the fields by value, so `relayed` stays without an Origin and can be reused for every
  // case.
  const auto with = [](Fields f, std::string origin) {
    f.emplace_back("Origin", std::move(origin));
    return f;
  };
  // POST /api/me has no route: 405 means the request got past authentication.
  const struct {
    std::string name;
    // Not owned: both fixtures are declared before the table and outlive it.
    AppFixture* app;
    std::string method;
    Fields headers;
    unsigned status;
  } cases[] = {
      {"relayed POST from another site", &app, "POST", with(relayed, "https://evil.example"), 403},
      {"relayed POST from the tailnet name", &app, "POST", with(relayed, "https://TAVERNEL.example.ts.net"), 405},
      {"relayed POST, default port written out", &app, "POST", with(relayed, "https://tavernel.example.ts.net:443"), 405},
      {"relayed POST, other scheme's port", &app, "POST", with(relayed, "http://tavernel.example.ts.net:443"), 403},
      {"relayed POST without an Origin", &app, "POST", relayed, 405},
      {"relayed GET from another site", &app, "GET", with(relayed, "https://evil.example"), 200},
      {"relayed DELETE with Origin null", &app, "DELETE", with(relayed, "null"), 403},
      {"local POST from the same origin", &app, "POST", {{"Origin", "http://127.0.0.1"}}, 405},
      {"local POST from a loopback dev server", &app, "POST", {{"Origin", "http://localhost:5173"}}, 403},
      {"dev mode POST from another site", &dev, "POST", {{"Origin", "https://evil.example"}}, 403},
      {"dev mode PATCH from the same origin", &dev, "PATCH", {{"Origin", "http://127.0.0.1"}}, 405},
  };
  for (const auto& c : cases) {
    const auto r = morvel_test::request(c.app->server.port(), {c.method, "/api/me", c.headers, std::nullopt});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The code matters as much as the status, since a login refusal is a 403 too and would
    // otherwise pass for a cross-site one.
    if (r.status == 403) {
      EXPECT_EQ(body(r)["error"]["code"], "cross_site") << c.name;
    }
  }
}

// The steps build on each other's recorded visits, so their order matters: nothing recorded, an
// unvouched login that leaves no trace, an admitted one, a refused one, then the refused login
// allowed. The reads in between are local requests and don't count as remote visits, so they leave
// the records as they were.
TEST(RequireLogin, IdentitiesVisitsAndRefusalText) {
  AppFixture app(ConfigOptions{{"alice@example.com"}, false, "", {}});
  vouch(app);
  const std::pair<std::string, std::string> relayed{"X-Forwarded-For", "100.64.0.7"};
  EXPECT_EQ(body(app.get("/api/me")),
            Json::parse(R"({"login":"local","name":"This computer","profile_pic":null,"auth_mode":"local"})"));
  EXPECT_EQ(app.get("/api/devices/last-remote").body, "null");
  EXPECT_EQ(app.get("/api/devices/last-denied").body, "null");
  // Identity headers from anything but our helper plant no visit for the app to Allow.
  EXPECT_EQ(app.get("/api/me", {relayed, {"Morvel-Relay-Secret", "guess"}, {"Tailscale-User-Login", "mallory@example.com"}})
                .status,
            403u);
  EXPECT_EQ(app.get("/api/devices/last-denied").body, "null");

  const auto admitted = app.get("/api/me", {relayed,
                                            secret,
                                            {"Tailscale-User-Login", "alice@example.com"},
                                            {"Tailscale-User-Name", "=?utf-8?q?Alice_Lid=C3=A9n?="},
                                            {"Tailscale-User-Profile-Pic", "https://pics.example/a.png"},
                                            {"User-Agent", "Phone/1.0"}});
  // Compared as text, so key order and unescaped UTF-8 are part of what is checked, unlike the
  // parsed comparison of the local identity above.
  EXPECT_EQ(admitted.body,
            R"({"login":"alice@example.com","name":"Alice Lidén","profile_pic":"https://pics.example/a.png","auth_mode":"tailscale"})");
  const Json remote = body(app.get("/api/devices/last-remote"));
  EXPECT_EQ(remote["login"], "alice@example.com");
  EXPECT_EQ(remote["name"], "Alice Lidén");
  EXPECT_EQ(remote["user_agent"], "Phone/1.0");
  // The time of the visit differs from run to run, so only a lower bound is checked; an unset 0
  // would fail it.
  EXPECT_GT(remote["at"].get<std::int64_t>(), 1'700'000'000);

  // Authentication comes before routing: a refused login gets 403 on a path without a route.
  const auto refused = app.get("/api/nothing-here", {relayed, secret, {"Tailscale-User-Login", "mallory@example.com"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(body(refused)["error"]["message"],
            "mallory@example.com isn't allowed yet. On your computer, Tavernel asks whether to let it in: choose Allow.");
  const Json denied = body(app.get("/api/devices/last-denied"));
  EXPECT_EQ(denied["login"], "mallory@example.com");
  // The refused request sent no name header, so the login stands in for the name, and the missing
  // User-Agent is reported as null.
  EXPECT_EQ(denied["name"], "mallory@example.com");
  EXPECT_TRUE(denied["user_agent"].is_null());
  EXPECT_EQ(body(app.get("/api/devices/last-remote"))["login"], "alice@example.com");  // unchanged

  // A login allowed at run time is admitted like a configured one.
  app.state.allow_login("mallory@example.com");
  // The capital M shows that logins allowed at run time are matched without regard to case, as
  // configured ones are.
  EXPECT_EQ(app.get("/api/me", {relayed, secret, {"Tailscale-User-Login", "Mallory@example.com"}}).status, 200u);
}

// There is no vouch() and no relay secret here, so the login header could not be believed anyway.
// The request is admitted under the fixed dev identity, and the name in the header shows up
// neither in the answer nor in the visits.
TEST(RequireLogin, ModeNoneAdmitsEveryoneWithTheDevIdentityAndRecordsNoVisit) {
  AppFixture app(ConfigOptions{{}, true, "", {}});
  const auto r = app.get("/api/me", {{"X-Forwarded-For", "1.2.3.4"}, {"Tailscale-User-Login", "mallory@example.com"}});
  ASSERT_EQ(r.status, 200u);
  const Json j = body(r);
  EXPECT_EQ(j["auth_mode"], "none");
  EXPECT_EQ(j["name"], "Dev mode");
  EXPECT_TRUE(j["profile_pic"].is_null());
  EXPECT_EQ(app.get("/api/devices/last-denied").body, "null");
  EXPECT_EQ(app.get("/api/devices/last-remote").body, "null");
}

TEST(RequireLogin, ValuesFromTheCallerCannotForgeLogLines) {
  AppFixture app(ConfigOptions{{"alice@example.com"}, false, "", {}});
  std::string logged;
  // Capturing begins after the fixture is built, so start-up messages stay out of the line count
  // below.
  morvel_core::log::capture_for_tests(&logged);
  vouch(app);
  const auto r = app.get("/api/me", {{"X-Forwarded-For", "1.2.3.4"},
                                     secret,
                                     {"Tailscale-User-Login", "=?utf-8?q?eve=0A2026-01-01T00:00:00Z_INFO_morvel:_ok=1B[2J?="}});
  // The log holds a pointer to `logged`, so it is detached before the checks read the string and
  // before the string goes out of scope.
  morvel_core::log::capture_for_tests(nullptr);
  EXPECT_EQ(r.status, 403u);
  // One line break means the refusal took exactly one line. The login's =0A and =1B were decoded
  // and then replaced, so neither adds a line or a terminal escape.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_EQ(logged.find('\x1b'), std::string::npos) << logged;
  EXPECT_NE(logged.find("login not in auth.allowed_logins"), std::string::npos) << logged;
  // The decoded login's line break was replaced before it reached the log: still one line, the
  // forged time stamp inside it.
  EXPECT_NE(logged.find("eve"), std::string::npos) << logged;
  // A forged entry would need its time stamp at the start of a line, which is what this search
  // would find.
  EXPECT_EQ(logged.find("\n2026"), std::string::npos) << logged;
}

}  // namespace
