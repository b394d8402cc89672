// The helper's status lines as the supervisor reads them, the /api/net document, the pause
// between helper runs, and who may use the two endpoints.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth/header_text.hpp"
#include "morvelnet/header_value.hpp"
#include "support/app_fixture.hpp"
#include "tailnet/net.hpp"
#include "tailnet/pause.hpp"
#include "tailnet/status_json.hpp"

namespace {

using morvel::net::NetStatus;
using morvel::net::parse_status;
using namespace std::chrono_literals;

// An unknown member such as "extra" is skipped, whatever its type, and a member that isn't there
// leaves its optional empty or https false. The order of the members doesn't matter.
TEST(NetStatusLine, ReadsTheHelpersLines) {
  const NetStatus running = parse_status(
      R"({"state":"running","name":"tavernel.tail-x.ts.net","ip":"100.64.0.1","login":"dj@example.com","https":true,"extra":[1]})");
  EXPECT_EQ(running.state, "running");
  EXPECT_EQ(running.name, "tavernel.tail-x.ts.net");
  EXPECT_EQ(running.ip, "100.64.0.1");
  EXPECT_EQ(running.login, "dj@example.com");
  EXPECT_TRUE(running.https);
  EXPECT_FALSE(running.auth_url);

  const NetStatus failed = parse_status(R"({"error":"no daemon","state":"stopped","login":null})");
  EXPECT_EQ(failed.state, "stopped");
  EXPECT_EQ(failed.error, "no daemon");
  EXPECT_FALSE(failed.login);  // null reads as absent
  EXPECT_FALSE(failed.https);
}

// Null is accepted for login above but not for state or https, which have no absent form. A
// repeated field is refused rather than letting the last one win.
TEST(NetStatusLine, RefusesWhatIsNotAStatus) {
  const struct {
    const char* line;
    const char* error;  // part of the error text
  } cases[] = {
      {"hello from a library", ""},
      {"[1,2]", "expected a status object"},
      {R"("running")", "expected a status object"},
      {R"({"https":true})", "missing field `state`"},
      {R"({"state":"running","state":"stopped"})", "duplicate field `state`"},
      {R"({"state":null})", "state: invalid type"},
      {R"({"state":"running","https":"yes"})", "https: invalid type"},
      {R"({"state":"running","https":null})", "https: invalid type"},
      {R"({"state":"running","login":7})", "login: invalid type"},
      {"{\"state\":\"running\",\"name\":\"\xff\xfe\"}", ""},
      {R"({"state":"running")", ""},
      {"", ""},
  };
  // An empty error text is found in every string, so those cases only require that a
  // std::exception is thrown. The others also pin the wording that names the field. The line with
  // bytes \xff\xfe is an ordinary literal because a raw one would keep the escapes as text.
  for (const auto& c : cases) {
    try {
      (void)parse_status(c.line);
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.line << ": " << e.what();
    }
  }
}

// The comparison is on the dumped text, so it fixes the order of the members as well as their
// values. Absent optionals must appear as null instead of being left out.
TEST(NetStatusDocument, HasEveryMemberInOrderWithNulls) {
  EXPECT_EQ(morvel::net::to_json(NetStatus{}).dump(),
            R"({"state":"","auth_url":null,"name":null,"ip":null,"login":null,"https":false,"error":null,)"
            R"("helper_error":null})");
  NetStatus s;
  s.state = "needs-login";
  s.auth_url = "https://login.example.invalid/a/1";
  s.https = true;
  EXPECT_EQ(morvel::net::to_json(s).dump(),
            R"({"state":"needs-login","auth_url":"https://login.example.invalid/a/1","name":null,"ip":null,)"
            R"("login":null,"https":true,"error":null,"helper_error":null})");
  // The second argument fills helper_error alone; the status's own error stays null beside it.
  EXPECT_EQ(morvel::net::to_json(s, "no tailnet daemon").dump().ends_with(R"("error":null,"helper_error":"no tailnet daemon"})"), true);
}

TEST(NetPause, GrowsToAMinuteAndStartsOverAfterALongRun) {
  // carried is the pause brought along from the run before, and run is how long the helper lasted.
  // sleep is the pause to take now, and next is what to carry into the following call. After a
  // short run carried is slept and then doubled up to 60 s: 32 s gives a sleep of 32 s and a next
  // of 60 s, not 64 s. After 61 s of running, a carried 60 s is dropped and the row starts again
  // at 2 s, then 4 s.
  const struct {
    std::chrono::seconds carried;
    std::chrono::steady_clock::duration run;
    std::chrono::seconds sleep, next;
  } cases[] = {
      {2s, 0s, 2s, 4s},      {4s, 1s, 4s, 8s},      {8s, 5s, 8s, 16s},   {16s, 0s, 16s, 32s},
      {32s, 0s, 32s, 60s},   {60s, 0s, 60s, 60s},   {60s, 60s, 60s, 60s},  // exactly a minute is not long
      {60s, 61s, 2s, 4s},    {32s, 120s, 2s, 4s},   {2s, 3600s, 2s, 4s},
  };
  for (const auto& c : cases) {
    const auto step = morvel::net::pause_after(c.carried, c.run);
    EXPECT_EQ(step.sleep, c.sleep) << c.carried.count() << " " << std::chrono::duration<double>(c.run).count();
    EXPECT_EQ(step.next, c.next) << c.carried.count();
  }
}

// Identities as the helper writes them into the relayed request's headers, read back by the server.
TEST(RelayedIdentity, HeaderValuesRoundTrip) {
  // Each "Björk " is 7 bytes in UTF-8, so the loop stops at 196 bytes, and the 4-byte emoji makes
  // it 200: a long value with multi-byte characters all through it.
  std::string long_name;
  while (long_name.size() < 190) long_name += "Bj\u00f6rk ";
  long_name += "\U0001F3A7";
  const std::string texts[] = {
      "a",
      "dj@example.com",
      "\u00e9",
      "DJ Lid\u00e9n",
      "Zo\u00eb_=?x?=",
      "\U0001F3A7 Night shift \U0001F319",
      "\u65e5\u672c\u8a9e\u306e\u540d\u524d",
      long_name,
      std::string(200, 'x') + "\u00e9",
  };
  // Only the round trip is checked, not the form on the wire, so both functions may change their
  // encoding together. The text containing =? and ?= resembles the marks of a MIME encoded word
  // and still has to come back unchanged.
  for (const auto& text : texts) {
    const std::string sent = morvelnet::header_value(text);
    EXPECT_EQ(morvel::auth::header_value(sent), text) << sent;
  }
}

// Only the computer itself, judged by the connection: with auth.mode = "none" too, and even for a
// phone whose relayed login is allowed.
TEST(NetEndpoints, AnswerOnlyTheComputerItselfWhateverTheAuthMode) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> relayed{"X-Forwarded-For", "100.64.0.7"};
  const std::pair<std::string, std::string> secret{"Morvel-Relay-Secret", "s3cret-of-this-run"};
  const std::pair<std::string, std::string> login{"Tailscale-User-Login", "alice@example.com"};
  // The refusal's code with auth.mode = "tailscale" (a caller without identity is stopped before
  // the endpoint); with "none" every refusal is "local_only".
  const struct {
    // status is for GET /api/net and logout_status for POST /api/net/logout, sent with the same
    // headers. This computer gets past the check on both, and its logout then ends in 409 because
    // no helper is running.
    const char* what;
    Headers headers;
    unsigned status, logout_status;
    const char* code;
  } cases[] = {
      {"this computer", {}, 200, 409, ""},
      {"relayed, anonymous", {relayed}, 403, 403, "not_signed_in"},
      {"relayed by our helper, an allowed login", {relayed, secret, login}, 403, 403, "local_only"},
      {"the tailnet name as the Host", {{"Host", "tavernel.tail-x.ts.net"}}, 403, 403, "not_signed_in"},
      {"a page of another site", {{"Origin", "http://evil.example"}}, 403, 403, "not_signed_in"},
  };
  for (const bool none : {false, true}) {
    morvel_test::ConfigOptions options;
    options.logins = {"alice@example.com"};
    options.auth_none = none;
    morvel_test::AppFixture app(options);
    // The run's secret is made equal to the one the third case sends. That caller then counts as
    // signed in, and its local_only refusal shows that even a recognised login isn't enough.
    app.state.net->with([&](morvel::net::Net& n) { n.secret = secret.second; });
    for (const auto& c : cases) {
      const auto status = app.get("/api/net", c.headers);
      EXPECT_EQ(status.status, c.status) << c.what << " none=" << none << ": " << status.body;
      if (c.status == 403) {
        // With auth.mode = "none" the column's code is overridden: a relayed anonymous caller gets
        // local_only there and not_signed_in otherwise.
        const std::string code = std::string("\"") + (none ? "local_only" : c.code) + "\"";
        EXPECT_NE(status.body.find(code), std::string::npos) << c.what << " none=" << none << ": " << status.body;
      }
      const auto out = morvel_test::request(app.server.port(), {"POST", "/api/net/logout", c.headers, std::string()});
      EXPECT_EQ(out.status, c.logout_status) << c.what << " none=" << none << ": " << out.body;
    }
    // Nobody has started a helper here: the state is empty until its first line.
    EXPECT_EQ(app.get("/api/net").body,
              R"({"state":"","auth_url":null,"name":null,"ip":null,"login":null,"https":false,"error":null,)"
              R"("helper_error":null})");
  }
}

// A logout's handle goes back only where it came from: a newer run's input stays stored and open.
TEST(NetInput, APutBackHandleNeverDisplacesANewerRun) {
  using morvel_core::UniqueFd;
  // Both ends close with the Pipe unless they are moved out. The write end stands for a helper's
  // input, and the read end tells whether that input is still open.
  struct Pipe {
    UniqueFd read, write;
    // The writing end was closed: reading sees the end at once.
    bool closed() const {
      // Nothing is ever written, so read gives 0 once the last write end is closed and -1 while
      // one is open. That needs the O_NONBLOCK set in make_pipe; without it, checking an open pipe
      // would hang.
      char c;
      return ::read(read.get(), &c, 1) == 0;
    }
  };
  const auto make_pipe = [] {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
  };
  const struct {
    const char* what;
    // taken_from is the generation of the run the logout took the handle from, now the generation
    // when it is put back. Two different numbers must keep the handle out even if the slot is
    // empty, as in the third case.
    std::uint64_t taken_from, now;
    bool newer_input, shutting_down, stored;
  } cases[] = {
      {"the same run, slot empty", 3, 3, false, false, true},
      {"a newer run holds its input", 3, 4, true, false, false},
      {"a newer run whose input another logout holds", 3, 4, false, false, false},
      {"shutting down", 3, 3, false, true, false},
  };
  for (const auto& c : cases) {
    morvel::net::Net n;
    n.generation = c.now;
    Pipe newer = make_pipe();
    // The descriptor numbers are noted before the moves, since the Pipe no longer holds the handle
    // afterwards.
    const int newer_fd = newer.write.get();
    if (c.newer_input) n.input = std::move(newer.write);
    Pipe old = make_pipe();
    const int old_fd = old.write.get();
    n.put_back(c.taken_from, std::move(old.write), c.shutting_down);
    // An empty slot reads as -1. In the second case the handle from run 3 meets run 4, so the slot
    // must still hold newer_fd.
    EXPECT_EQ(n.input.get(), c.stored ? old_fd : c.newer_input ? newer_fd : -1) << c.what;
    // put_back takes ownership either way: a handle it doesn't store must be closed, not leaked,
    // so that the old helper sees the end of its input.
    EXPECT_EQ(old.closed(), !c.stored) << c.what;
    if (c.newer_input) {
      EXPECT_FALSE(newer.closed()) << c.what;
    }
  }
}

}  // namespace

// Whatever order the helper's status lines and the server's logouts meet in, the server takes an
// offer exactly when the helper, having read every logout, found its node running with the login
// the latest line shows: never later than that line.
TEST(NetHandoverRule, TheServerAgreesWithTheHelperByTheLatestLine) {
  // An empty login leaves the optional unset, as a line with a null login would.
  const auto line = [](const char* state, const char* login) {
    NetStatus s;
    s.state = state;
    if (*login) s.login = login;
    return s;
  };
  const NetStatus dj = line("running", "dj@example.com");
  const NetStatus alt = line("running", "alt@example.com");
  const NetStatus out = line("needs-login", "");
  const NetStatus failing = line("starting", "");
  enum Step { logout, seen };
  const struct {
    const char* what;
    // The events in the order the server meets them. A logout step ignores its NetStatus.
    std::vector<std::pair<Step, NetStatus>> steps;
    // What the offer carries: how many logouts the helper had read when it made it, and the login
    // it found. With one logout begun and an offer that says 0, the offer must be refused even
    // though the latest line still shows dj.
    std::uint64_t logouts;
    const char* signed_in_as;
    bool taken;
  } cases[] = {
      {"no line yet", {}, 0, "dj@example.com", false},
      {"running", {{seen, dj}}, 0, "dj@example.com", true},
      {"another login than the line's", {{seen, dj}}, 0, "alt@example.com", false},
      {"a read that failed", {{seen, dj}, {seen, failing}}, 0, "dj@example.com", false},
      {"offered before the logout was read", {{seen, dj}, {logout, {}}}, 0, "dj@example.com", false},
      {"a logout then the run's first, older line, then signed out and in again",
       {{logout, {}}, {seen, dj}, {seen, out}, {seen, dj}}, 1, "dj@example.com", true},
      {"the same, before the line of the new sign-in came", {{logout, {}}, {seen, dj}, {seen, out}}, 1,
       "dj@example.com", false},
      {"a login changed outside a logout", {{seen, dj}, {seen, alt}}, 0, "alt@example.com", true},
      {"an offer looked up before that change", {{seen, dj}, {seen, alt}}, 0, "dj@example.com", false},
      {"two logouts", {{seen, dj}, {logout, {}}, {seen, out}, {logout, {}}, {seen, dj}}, 2, "dj@example.com", true},
  };
  for (const auto& c : cases) {
    morvel::net::Net n;
    // Matches the run number given to logout_begins and logged_out below, so the logouts belong to
    // the current run.
    n.generation = 1;
    for (const auto& [step, status] : c.steps) {
      if (step == logout) {
        n.logout_begins(1);
        n.logged_out(1, true);
      } else {
        // sign_in_seen runs while n.status still holds the previous line; storing the new one
        // first would hide the change from it.
        n.sign_in_seen(status);
        n.status = status;
      }
    }
    // The offer is judged once, after all the steps. In the case of a logout followed by dj, out
    // and dj, the count of 1 and the last line agree with the offer, so it is taken; without that
    // last line it is refused.
    EXPECT_EQ(!n.refuses_handover(c.logouts, c.signed_in_as), c.taken) << c.what;
  }
}
