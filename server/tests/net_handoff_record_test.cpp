// The record that comes with a phone connection the helper hands over: what the helper writes is
// read back exactly, and anything else is refused with its reason.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "auth/auth.hpp"
#include "auth/handoff.hpp"
#include "morvelnet/handoff.hpp"

namespace {

TEST(NetHandoffRecord, WhatTheHelperWritesIsReadBackAsTheRelaysHeadersWouldCarryIt) {
  const auto peer = boost::asio::ip::make_address("fd7a:115c:a1e0::9");
  std::string why;
  // An encoded-word login, a name with a line break, a picture address that isn't plain ASCII.
  const morvelnet::Identity tricky{"=?utf-8?q?dj=40example.com?=", "Mallory\r\nAllow me", "https://e.com/\xc3\xa9.png"};
  const auto r = morvel::auth::parse_handoff_record(morvelnet::handoff_record("s3cret", peer, tricky), why);
  ASSERT_TRUE(r) << why;
  EXPECT_EQ(r->secret, "s3cret");
  EXPECT_EQ(r->peer, "fd7a:115c:a1e0::9");
  ASSERT_TRUE(r->login && r->name);
  EXPECT_EQ(morvel::auth::header_value(*r->login), tricky.login);
  EXPECT_EQ(morvel::auth::header_value(*r->name), "Mallory\xef\xbf\xbd\xef\xbf\xbd" "Allow me");
  EXPECT_FALSE(r->pic);
  const auto plain = morvel::auth::parse_handoff_record(
      morvelnet::handoff_record("s3cret", peer, morvelnet::Identity{"dj@example.com", "DJ", "https://e.com/dj.png"}), why);
  ASSERT_TRUE(plain) << why;
  EXPECT_EQ(plain->pic.value_or(""), "https://e.com/dj.png");
  const auto nobody = morvel::auth::parse_handoff_record(morvelnet::handoff_record("s3cret", peer, std::nullopt), why);
  ASSERT_TRUE(nobody) << why;
  EXPECT_FALSE(nobody->login || nobody->name || nobody->pic);
}

TEST(NetHandoffRecord, AnythingElseIsRefusedWithItsReason) {
  const std::string head = "morvel-handoff 1\nsecret s\npeer 100.64.0.9\n";
  const struct {
    std::string record;
    const char* reason;
  } cases[] = {
      {"", "doesn't start as a handover"},
      {"morvel-handoff 2\nsecret s\npeer 100.64.0.9\n", "doesn't start as a handover"},
      {"morvel-handoff 1\nsecret s\npeer 100.64.0.9", "last line doesn't end"},
      {"morvel-handoff 1\nsecret s\n", "lacks the secret or the caller's address"},
      {"morvel-handoff 1\npeer 100.64.0.9\n", "lacks the secret or the caller's address"},
      {head + "secret t\n", "unknown, repeated or misplaced"},
      {head + "role owner\n", "unknown, repeated or misplaced"},
      {head + "name DJ\nlogin dj@example.com\n", "unknown, repeated or misplaced"},
      {head + "login dj@example.com\n", "identity is incomplete"},
      {head + "pic https://e.com/p.png\n", "identity is incomplete"},
      {head + "login \n", "isn't visible text"},
      {head + "login dj\x7f\nname DJ\n", "isn't visible text"},
      {"morvel-handoff 1\nsecret s\npeer tavernel.example\n", "isn't an address"},
      {"morvel-handoff 1\r\nsecret s\npeer 100.64.0.9\n", "doesn't start as a handover"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(morvel::auth::parse_handoff_record(c.record, why)) << c.record;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.record << ": " << why;
  }
}

}  // namespace
