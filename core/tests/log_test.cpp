/*
 * Exercises the logger in two ways: by redirecting its output into a string and reading the text,
 * and by asking enabled() which component and level pass the filter. Every test holds a Capture
 * for its whole body, because the output target and the filter are shared by the whole process and
 * a change would otherwise reach the next test. The threaded test joins or waits between steps, so
 * each answer is asked for at a known moment relative to the filter change.
 */
#include "morvel_core/log.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

namespace mlog = morvel_core::log;

namespace {
// The logger is given the address of lines, so a Capture must outlive the logging it records. A
// copy would not be registered, yet its destructor would end the capture for the original.
struct Capture {
  std::string lines;
  Capture() { mlog::capture_for_tests(&lines); }
  ~Capture() {
    mlog::capture_for_tests(nullptr);
    mlog::set_filter("");
  }
};
}  // namespace

TEST(Log, LineFormatHasTimestampLevelComponentMessageAndFields) {
  Capture c;
  mlog::info("morvel_core::scanner", "unreadable audio file", {{"path", "/a b/c.mp3"}, {"count", 3}});
  // regex_match has to cover the whole capture, so a second line would fail as well. The path is
  // quoted because it holds a space, while the number 3 stays bare.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO morvel_core::scanner: unreadable audio file path="/a b/c.mp3" count=3\n)");
  EXPECT_TRUE(std::regex_match(c.lines, line)) << c.lines;
}

TEST(Log, DefaultFilterShowsOwnComponentsAtInfoAndHttpAtWarn) {
  Capture c;
  struct Case {
    const char* component;
    mlog::Level level;
    bool shown;
  };
  // A name matches only at a "::" boundary: "morvelx" begins with "morvel" but is off even at
  // error. "morvel::http" is off at info although its parent is on, so the longer name wins.
  const Case cases[] = {
      {"morvel", mlog::Level::info, true},          {"morvel::api", mlog::Level::info, true},
      {"morvel::api", mlog::Level::debug, false},   {"morvel_core::db", mlog::Level::warn, true},
      {"morvel::http", mlog::Level::info, false},   {"morvel::http", mlog::Level::warn, true},
      {"morvelx", mlog::Level::error, false},       {"other", mlog::Level::error, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(mlog::enabled(k.component, k.level), k.shown) << k.component;
  }
}

TEST(Log, DirectivesReplaceTheDefaultAndInvalidOnesFallBack) {
  Capture c;
  EXPECT_TRUE(mlog::set_filter("morvel=debug,morvel::api=trace"));
  EXPECT_TRUE(mlog::enabled("morvel::api", mlog::Level::trace));
  EXPECT_TRUE(mlog::enabled("morvel::state", mlog::Level::debug));
  EXPECT_FALSE(mlog::enabled("morvel::state", mlog::Level::trace));
  EXPECT_FALSE(mlog::enabled("morvel_core::db", mlog::Level::error));

  // The unknown level makes set_filter return false and brings the default filter back, not the
  // directives set above: morvel_core::db, just now off even at error, is on at info again.
  EXPECT_FALSE(mlog::set_filter("morvel=loud"));
  EXPECT_TRUE(mlog::enabled("morvel_core::db", mlog::Level::info));
  EXPECT_FALSE(mlog::enabled("morvel::http", mlog::Level::info));
}

// Each thread keeps its own copy of the filter: a change made on another thread must still reach a
// thread that asked before it (and asks again after).
TEST(Log, AFilterChangedOnAnotherThreadIsSeenAtOnce) {
  Capture c;
  const auto on_another_thread = [](const char* directives) {
    std::thread t([directives] { mlog::set_filter(directives); });
    t.join();
  };
  // Asking first gives this thread a copy of the filter that can go stale; without it the next
  // check would prove little.
  EXPECT_FALSE(mlog::enabled("morvel::http", mlog::Level::debug));
  on_another_thread("morvel::http=debug");
  EXPECT_TRUE(mlog::enabled("morvel::http", mlog::Level::debug));
  on_another_thread("morvel::http=error");
  EXPECT_FALSE(mlog::enabled("morvel::http", mlog::Level::warn));
  // And a thread that asked before the change, then again after it.
  bool before = true;
  bool after = false;
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  std::thread asker([&] {
    before = mlog::enabled("morvel::http", mlog::Level::info);
    std::unique_lock lock(m);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    after = mlog::enabled("morvel::http", mlog::Level::info);
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return step == 1; });
  }
  // The asker has stored its first answer and is waiting for step 2, so this change falls between
  // its two questions.
  mlog::set_filter("morvel::http=info");
  {
    std::lock_guard lock(m);
    step = 2;
  }
  cv.notify_all();
  asker.join();
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
}

TEST(Log, ControlCharactersSeparatorsAndBytesThatAreNotUtf8NeverReachTheLogRaw) {
  Capture c;
  // The literal is split before "end" because the e would otherwise be read as another hex digit
  // of \x85.
  mlog::warn("morvel::auth", "bad\nline\xc2\x85" "end\xe2\x80\xa8", {{"login", "x\x1b[31m\r\nINFO forged"}, {"bell", "a\x07"},
                                                              {"name", "Bj\xc3\xb6rk"}, {"raw", "\xff\xe2\x80\xa9"}});
  EXPECT_EQ(c.lines.find('\x1b'), std::string::npos) << c.lines;
  EXPECT_EQ(c.lines.find('\x07'), std::string::npos) << c.lines;
  EXPECT_EQ(c.lines.find('\n'), c.lines.size() - 1) << c.lines;  // one line, its own end only
  EXPECT_NE(c.lines.find(R"(bad\nline\u{85}end\u{2028} login="x\x1b[31m\r\nINFO forged" bell="a\x07" name=Bj)"
                         "\xc3\xb6"
                         R"(rk raw="\xff\u{2029}")"),
            std::string::npos)
      << c.lines;
}
