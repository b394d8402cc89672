// The record that comes with a phone connection the helper hands over: what the helper writes is
// read back exactly, anything else is refused with its reason, and the Host rule it carries is the
// relay's own.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "auth/handoff.hpp"
#include "morvelnet/backend.hpp"
#include "morvelnet/handoff.hpp"
#include "morvelnet/host_names.hpp"
#include "morvelnet/status_line.hpp"
#include "tailnet/status_json.hpp"

namespace {

const auto k_peer = boost::asio::ip::make_address("fd7a:115c:a1e0::9");
const std::vector<std::string> k_hosts = {"tavernel.tail-x.ts.net", "tavernel", "100.64.0.1", "[fd7a:115c:a1e0::1]"};

// A lookup of the caller as the relay makes it, with the node signed in as dj@example.com.
morvelnet::Lookup lookup(std::optional<morvelnet::Identity> identity, std::uint64_t logouts = 0,
                         std::string signed_in_as = "dj@example.com") {
  return {std::move(identity), false, 0, logouts, std::move(signed_in_as)};
}

TEST(NetHandoffRecord, WhatTheHelperWritesIsReadBackAsTheNodeGaveIt) {
  std::string why;
  // A login that looks like an encoded word, a name with a line break, a picture address that
  // isn't plain ASCII: carried as they are, the line break replaced as in the relay's headers.
  const morvelnet::Identity tricky{"=?utf-8?q?dj=40example.com?=", "Mallory\r\nAllow me", "https://e.com/\xc3\xa9.png"};
  const auto text = morvelnet::handoff_record("s3cret", k_peer, k_hosts, lookup(tricky, 3));
  ASSERT_TRUE(text);
  const auto r = morvel::auth::parse_handoff_record(*text, why);
  ASSERT_TRUE(r) << why;
  EXPECT_EQ(r->secret, "s3cret");
  EXPECT_EQ(r->peer, "fd7a:115c:a1e0::9");
  EXPECT_EQ(r->hosts, k_hosts);
  EXPECT_EQ(r->logouts, 3u);
  EXPECT_EQ(r->signed_in_as, "dj@example.com");
  EXPECT_EQ(r->login, tricky.login);
  EXPECT_EQ(r->name, "Mallory\xef\xbf\xbd\xef\xbf\xbd" "Allow me");
  EXPECT_FALSE(r->pic);

  // A name far longer than a header record could hold: the identity still goes, the name cut at a
  // character's end (a 2-byte letter never split); a login over its bound isn't handed over at all.
  std::string long_name(morvelnet::k_handoff_name_limit - 1, 'x');
  long_name += "\xc3\xa9 and more";
  const auto cut = morvel::auth::parse_handoff_record(
      morvelnet::handoff_record("s3cret", k_peer, k_hosts,
                                lookup(morvelnet::Identity{"dj@example.com", long_name, "https://e.com/dj.png"}))
          .value_or(""),
      why);
  ASSERT_TRUE(cut) << why;
  EXPECT_EQ(cut->name, std::string(morvelnet::k_handoff_name_limit - 1, 'x'));
  EXPECT_EQ(cut->pic.value_or(""), "https://e.com/dj.png");
  EXPECT_FALSE(morvelnet::handoff_record("s3cret", k_peer, k_hosts,
                                         lookup(morvelnet::Identity{std::string(300, 'l'), "DJ", ""})));
  EXPECT_FALSE(morvelnet::handoff_record("s3cret", k_peer, k_hosts, lookup(std::nullopt, 0, std::string(300, 'l'))));
  // Bytes that aren't UTF-8 arrive as U+FFFD (the node's login as its status line gives it); no
  // identity at all, none.
  const auto odd = morvel::auth::parse_handoff_record(
      morvelnet::handoff_record("s3cret", k_peer, k_hosts,
                                lookup(morvelnet::Identity{"dj\xff@example.com", "D\xc3J", ""}, 0, "dj\xff\xc3@x"))
          .value_or(""),
      why);
  ASSERT_TRUE(odd) << why;
  EXPECT_EQ(odd->login, "dj\xef\xbf\xbd@example.com");
  morvelnet::Status line_status;
  line_status.state = "running";
  line_status.login = "dj\xff\xc3@x";
  const auto line = morvel::net::parse_status(morvelnet::status_line(line_status, std::nullopt));
  EXPECT_EQ(odd->signed_in_as, line.login.value_or("")) << "read as the status line gives it";
  const auto nobody = morvel::auth::parse_handoff_record(
      morvelnet::handoff_record("s3cret", k_peer, k_hosts, lookup(std::nullopt, 0, "")).value_or(""), why);
  ASSERT_TRUE(nobody) << why;
  EXPECT_FALSE(nobody->login || nobody->name || nobody->pic);
  EXPECT_EQ(nobody->signed_in_as, "");
}

TEST(NetHandoffRecord, AnythingElseIsRefusedWithItsReason) {
  const nlohmann::json good = {
      {"secret", "s"}, {"peer", "100.64.0.9"}, {"hosts", {"tavernel"}}, {"logouts", 0}, {"signed_in_as", ""}};
  const auto with = [&](const char* key, nlohmann::json value) {
    auto doc = good;
    doc[key] = std::move(value);
    return doc.dump();
  };
  const auto without = [&](const char* key) {
    auto doc = good;
    doc.erase(key);
    return doc.dump();
  };
  const struct {
    std::string record;
    const char* reason;
  } cases[] = {
      {"", "isn't JSON"},
      {"morvel-handoff 1\nsecret s\npeer 100.64.0.9\n", "isn't JSON"},
      {R"({"secret":"s","secret":"t","peer":"100.64.0.9","hosts":[]})", "isn't JSON: duplicate field"},
      {"[1]", "isn't a JSON object"},
      {without("secret"), "has no secret"},
      {without("peer"), "has no peer"},
      {without("hosts"), "hosts aren't a list"},
      {with("secret", 7), "secret isn't a text"},
      {with("secret", std::string(200, 's')), "secret is empty or longer than 128 bytes"},
      {with("peer", "tavernel.example"), "isn't an address"},
      {with("hosts", nlohmann::json::array({1})), "hosts aren't texts"},
      {with("hosts", std::vector<std::string>(9, "tavernel")), "hosts aren't a list of at most 8"},
      {without("logouts"), "logouts aren't a whole number"},
      {with("logouts", -1), "logouts aren't a whole number"},
      {with("logouts", 1.5), "logouts aren't a whole number"},
      {with("logouts", "1"), "logouts aren't a whole number"},
      {without("signed_in_as"), "signed_in_as isn't a text of at most 256 bytes"},
      {with("signed_in_as", nullptr), "signed_in_as isn't a text"},
      {with("signed_in_as", std::string(257, 'l')), "signed_in_as isn't a text of at most 256 bytes"},
      {with("role", "owner"), "a member it shouldn't: role"},
      {with("identity", "dj@example.com"), "identity isn't an object"},
      {with("identity", {{"name", "DJ"}}), "has no login"},
      {with("identity", {{"login", ""}}), "login is empty"},
      {with("identity", {{"login", "dj@example.com"}, {"name", std::string(1025, 'n')}}), "name is empty or longer than 1024"},
      {with("identity", {{"login", "dj@example.com"}, {"admin", true}}), "a member it shouldn't: admin"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(morvel::auth::parse_handoff_record(c.record, why)) << c.record;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.record << ": " << why;
  }
}

TEST(NetHandoffRecord, AHandedOverConnectionKeepsToTheRelaysHostRule) {
  // The names the relay accepts go in the record; the server reads each request's Host by them as
  // the relay reads it, so an address literal (127.0.0.1, another tailnet address) is refused on
  // both paths alike.
  morvelnet::NodeStatus status;
  status.self = morvelnet::SelfNode{"Tavernel.Tail-X.ts.net.", {"100.64.0.1", "fd7a:115c:a1e0:0::1"}, "7"};
  morvelnet::HostNames relay;
  relay.update(status);
  std::string why;
  const auto r = morvel::auth::parse_handoff_record(
      morvelnet::handoff_record("s", k_peer, relay.list(), lookup(std::nullopt)).value_or(""), why);
  ASSERT_TRUE(r) << why;
  const struct {
    const char* host;
    bool accepted;
  } cases[] = {
      {"tavernel.tail-x.ts.net", true}, {"TAVERNEL.tail-x.ts.net.:80", true}, {"tavernel", true},
      {"tavernel:8080", true},          {"100.64.0.1", true},                 {"100.64.0.1:443", true},
      {"[fd7a:115c:a1e0::1]", true},    {"[FD7A:115C:A1E0:0:0:0:0:1]:80", true},
      {"127.0.0.1", false},             {"127.0.0.1:8686", false},            {"100.64.0.2", false},
      {"[::1]", false},                 {"[fd7a:115c:a1e0::1", false},        {"rebound.example", false},
      {"tavernel.tail-x.ts.net.rebound.example", false},                     {"tavernel:x", false},
      {"tavernel:", false},             {"", false},                          {"tavernel..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay.accepts(c.host), c.accepted) << c.host;
    EXPECT_EQ(morvel::auth::handed_over_host(c.host, r->hosts), c.accepted) << c.host;
  }
}

}  // namespace
