/*
 * Pins down the exact text of the JSON status and error lines and of log lines. Most checks
 * compare whole strings, so member order and spacing count as well as values. Hostile text is
 * instead put through status_line() and read back with a JSON parser, which shows that escaping
 * keeps each result valid and on one line.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "morvelnet/log.hpp"
#include "morvelnet/status_line.hpp"

namespace morvelnet {
namespace {

TEST(StatusLine, NormalFormLeavesEmptyMembersOut) {
  struct Case {
    Status in;
    const char* line;
  };
  // The four strings between state and https vanish when empty, while https is written even when
  // false. The last row fills them all and so shows their order.
  const Case cases[] = {
      {{"needs-login", "https://login.example/a/1", "", "", "", false},
       R"({"state":"needs-login","auth_url":"https://login.example/a/1","https":false})"},
      {{"starting", "", "", "", "", false}, R"({"state":"starting","https":false})"},
      {{"running", "", "tavernel.tail-x.ts.net", "100.64.0.1", "dj@example.com", true},
       R"({"state":"running","name":"tavernel.tail-x.ts.net","ip":"100.64.0.1","login":"dj@example.com","https":true})"},
      {{"running", "a", "b", "c", "d", false}, R"({"state":"running","auth_url":"a","name":"b","ip":"c","login":"d","https":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(c.in), c.line);
}

TEST(StatusLine, ErrorFormHasErrorFirstThenState) {
  EXPECT_EQ(error_line("status: refused", "starting"), R"({"error":"status: refused","state":"starting"})");
  EXPECT_EQ(error_line("no daemon", "stopped"), R"({"error":"no daemon","state":"stopped"})");
  // Here the error comes last, after https, unlike in error_line().
  EXPECT_EQ(status_line(Status{"running", "", "", "", "", false}, std::string("no port 80")),
            R"({"state":"running","https":false,"error":"no port 80"})");
}

TEST(StatusLine, AnyNodeTextGivesOneValidHtmlSafeLine) {
  // Among these are a lone 0xff, a cut-off sequence (0xc3), an encoded surrogate (ed a0 80) and
  // the separators U+2028 and U+2029.
  const std::string texts[] = {"<b>&amp;</b>", "quote \" back \\ slash", "line\nfeed\rcr\ttab\x01",
                               "bad \xff\xc3 utf-8 \xed\xa0\x80", "sep \xe2\x80\xa8 \xe2\x80\xa9", "é 🎧"};
  for (const auto& t : texts) {
    const std::string line = status_line(Status{"running", t, t, "", t, false});
    // This rules out a newline at the end too, so status_line() leaves ending the line to its
    // caller.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('<'), std::string::npos);
    EXPECT_EQ(line.find('>'), std::string::npos);
    EXPECT_EQ(line.find('&'), std::string::npos);
    const auto doc = nlohmann::json::parse(line);  // throws on anything but valid JSON and UTF-8
    EXPECT_EQ(doc.at("state"), "running");
  }
  EXPECT_EQ(json_string("<a&b>"), R"("\u003ca\u0026b\u003e")");
  // One bad byte becomes one replacement character, and its neighbours survive.
  EXPECT_EQ(json_string("x\xffy"), R"("x\ufffdy")");
  const auto doc = nlohmann::json::parse(status_line(Status{"running", "", "Zoë <3", "", "", false}));
  EXPECT_EQ(doc.at("name"), "Zoë <3");
}

TEST(LogLine, DatedAndEscapedOnOneLine) {
  const std::string line = log_line("serve: caller said \"x\nfake line\" \x1b[31m \xff");
  // Fatal on purpose: the indexes and substr(20) below need the 20 characters of the date prefix.
  ASSERT_GE(line.size(), 20u);
  // "2026/12/14 19:45:03 "
  for (const std::size_t i : {4u, 7u}) EXPECT_EQ(line[i], '/');
  for (const std::size_t i : {13u, 16u}) EXPECT_EQ(line[i], ':');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[19], ' ');
  // Quotes stay as they are; newline, escape and the bad byte become visible text, and one real
  // newline ends the line.
  EXPECT_EQ(line.substr(20), "serve: caller said \"x\\nfake line\" \\x1b[31m \\xff\n");
}

}  // namespace
}  // namespace morvelnet
