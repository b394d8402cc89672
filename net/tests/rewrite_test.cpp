/*
 * Runs tables of cases against the relay's request handling: which request heads are refused as
 * ambiguous, what becomes of forged identity and forwarding fields, how a target joins a base
 * path, and which upstream URLs are taken. Raw text goes through a Beast parser to become a
 * header, which framing_problem() then judges or rewrite() changes in place. Each row holds its
 * own expectation and is named when it fails, so a new rule mostly needs a new row.
 */
#include <gtest/gtest.h>


#include <boost/beast/http.hpp>

#include "morvelnet/rewrite.hpp"
#include "morvelnet/upstream.hpp"

namespace morvelnet {
namespace {

namespace beast = boost::beast;

// The head of a raw request as the relay's parser reads it.
http::request_header<> head_of(const std::string& raw) {
  // The header is returned as a copy, since the parser that owns it ends with this function. A
  // malformed head fails the calling test without stopping it, as EXPECT_TRUE isn't fatal.
  http::request_parser<http::empty_body> p;
  p.eager(false);
  beast::error_code ec;
  p.put(boost::asio::buffer(raw), ec);
  EXPECT_TRUE(!ec || ec == http::error::need_more) << raw << ": " << ec.message();
  return p.get().base();
}

TEST(Framing, AmbiguousRequestsAreRefused) {
  struct Case {
    const char* head;
    bool refused;
  };
  // Some rows differ in one point only: HTTP/1.0 may leave out Host but 1.1 may not, and `*` goes
  // with OPTIONS but not with GET. Chunked passes in either letter case, but only as the sole
  // coding, named once and without a Content-Length.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", false},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 4\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", true},
      {"GET http://evil/ HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    // Beast itself already refuses some of these; what it lets through must be caught here.
    http::request_parser<http::empty_body> p;
    beast::error_code ec;
    p.put(boost::asio::buffer(std::string(c.head)), ec);
    // need_more means the parser wants further bytes, not that it found the head malformed.
    const bool beast_refused = ec && ec != http::error::need_more;
    const bool refused = beast_refused || framing_problem(p.get().base()).has_value();
    EXPECT_EQ(refused, c.refused) << c.head;
  }
}

TEST(Rewrite, ForgedIdentityIsReplacedByTheRealOne) {
  // The forged names vary in letter case because HTTP field names ignore it: a filter that
  // compared exact spelling would leave tailscale-user-login in place.
  const std::string raw =
      "GET /api/me HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\ntailscale-user-login: evil@x\r\n"
      "TAILSCALE-USER-NAME: Evil\r\nTailscale-User-Profile-Pic: http://evil/\r\nTailscale-Funnel-Request: ?1\r\n"
      "Forwarded: for=1.2.3.4\r\nX-Forwarded-For: 1.2.3.4\r\nx-forwarded-host: evil\r\nX-Forwarded-Proto: https\r\n"
      "morvel-relay-secret: guessed\r\nMorvel-Relay-Logouts: 0\r\nAccept: */*\r\n\r\n";
  struct Case {
    const char* what;
    std::optional<Identity> identity;
    bool tls;
    std::string secret;
    std::uint64_t logouts;
    // An empty string differs from none: the field must then be there once, with an empty value,
    // as for the empty name below.
    std::map<std::string, std::optional<std::string>> expect;  // none: absent
  };
  const auto ip = boost::asio::ip::make_address("100.64.0.9");
  // Zoë shows the encoding: ë is the UTF-8 bytes C3 AB, so it turns into =C3=AB inside an encoded
  // word and the field stays ASCII. The last picture is given with its length, 11, because a
  // string built from the bare literal would end at the NUL and look like an ordinary URL.
  const Case cases[] = {
      {"user",
       Identity{"dj@example.com", "Zoë", "https://example.com/p.png"},
       false,
       "s3cret",
       3,
       {{"Tailscale-User-Login", "dj@example.com"},
        {"Tailscale-User-Name", "=?utf-8?q?Zo=C3=AB?="},
        {"Tailscale-User-Profile-Pic", "https://example.com/p.png"},
        {"Tailscale-Funnel-Request", std::nullopt},
        {"Forwarded", std::nullopt},
        {"X-Forwarded-For", "100.64.0.9"},
        {"X-Forwarded-Host", "tavernel.tail-x.ts.net"},
        {"X-Forwarded-Proto", "http"},
        {"Morvel-Relay-Secret", "s3cret"},
        {"Morvel-Relay-Logouts", "3"},
        {"Host", "tavernel.tail-x.ts.net"},
        {"Accept", "*/*"}}},
      {"no identity, no secret, TLS",
       std::nullopt,
       true,
       "",
       0,
       {{"Tailscale-User-Login", std::nullopt},
        {"Tailscale-User-Name", std::nullopt},
        {"Tailscale-User-Profile-Pic", std::nullopt},
        {"X-Forwarded-Proto", "https"},
        {"Morvel-Relay-Secret", std::nullopt},
        {"Morvel-Relay-Logouts", std::nullopt}}},
      {"empty name, no picture",
       Identity{"dj@example.com", "", ""},
       false,
       "s",
       0,
       {{"Tailscale-User-Name", ""}, {"Tailscale-User-Profile-Pic", std::nullopt}}},
      {"picture that would break the head",
       Identity{"dj@example.com", "DJ", "https://x/\r\nInjected: 1"},
       false,
       "s",
       0,
       {{"Tailscale-User-Profile-Pic", std::nullopt}, {"Injected", std::nullopt}}},
      {"picture with a NUL or non-ASCII", Identity{"a", "b", std::string("http://x/\0y", 11)}, false, "s", 0,
       {{"Tailscale-User-Profile-Pic", std::nullopt}}},
  };
  for (const auto& c : cases) {
    // rewrite() changes its argument, so each case starts from a freshly parsed head.
    auto head = head_of(raw);
    rewrite(head, RewriteInput{ip, c.tls, c.identity, c.secret, c.logouts});
    for (const auto& [name, value] : c.expect) {
      // A forged copy left beside the real field would make the count 2, which a look at the value
      // alone could miss.
      EXPECT_EQ(head.count(name), value ? 1u : 0u) << c.what << ": " << name;
      if (value) {
        EXPECT_EQ(std::string(head[name]), *value) << c.what << ": " << name;
      }
    }
    for (const auto& f : head) {
      // This also covers fields that the row doesn't list. The byte 0xC3 fails whether char is
      // signed (negative, so below 0x20) or unsigned (above 0x7E).
      for (const char ch : std::string(f.value())) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.what;
    }
  }
}

// One slash is left where base and path meet, a slash inside the query changes nothing, and `*`
// stays alone because it isn't a path.
TEST(Rewrite, TargetsJoinTheBasePath) {
  EXPECT_EQ(join_target("", "/api/x?q=1"), "/api/x?q=1");
  EXPECT_EQ(join_target("/base", "/api/x?q=/a"), "/base/api/x?q=/a");
  EXPECT_EQ(join_target("/base/", "/api"), "/base/api");
  EXPECT_EQ(join_target("/base", "*"), "*");
}

TEST(Upstream, OnlyPlainHttpToThisComputer) {
  struct Case {
    const char* url;
    bool ok;
    std::size_t endpoints;
    std::uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8686", true, 1, 8686, ""},
      {"http://127.1.2.3", true, 1, 80, ""},
      {"HTTP://[::1]:9/", true, 1, 9, ""},
      {"http://localhost:5/base", true, 2, 5, "/base"},
      {"http://LocalHost:5", true, 2, 5, ""},
      {"https://127.0.0.1:8686", false, 0, 0, ""},
      {"http://192.168.1.5:8686", false, 0, 0, ""},
      {"http://0.0.0.0:8686", false, 0, 0, ""},
      {"http://[::]:8686", false, 0, 0, ""},
      {"http://example.com", false, 0, 0, ""},
      {"http://localhost.example.com", false, 0, 0, ""},
      {"http://user:pw@127.0.0.1", false, 0, 0, ""},
      {"http://127.0.0.1:99999", false, 0, 0, ""},
      {"http://127.0.0.1:0", false, 0, 0, ""},
      {"http://127.0.0.1/?q=1", false, 0, 0, ""},
      {"127.0.0.1:8686", false, 0, 0, ""},
      {"not a url", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    if (!c.ok) {
      // Only UpstreamError with a message counts as a refusal; another exception would leave the
      // loop and fail the test before the later rows run.
      try {
        parse_upstream(c.url);
        ADD_FAILURE() << c.url << " was taken";
      } catch (const UpstreamError& e) {
        EXPECT_STRNE(e.what(), "") << c.url;
      }
      continue;
    }
    const Upstream u = parse_upstream(c.url);
    EXPECT_EQ(u.endpoints.size(), c.endpoints) << c.url;
    EXPECT_EQ(u.endpoints.front().port(), c.port) << c.url;
    EXPECT_EQ(u.base_path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace morvelnet
