/*
 * Tests the command-line parser, the usage text and the reader of input lines. The parser cases
 * run from a table through parse, which turns exceptions into plain results that can be compared.
 * The line reader takes a file descriptor, so its cases feed it through a real pipe, with a thread
 * writing while the test reads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "morvelnet/flags.hpp"
#include "morvelnet/helper.hpp"

namespace morvelnet {
namespace {

enum class Outcome { ok, help, bad };

struct Parsed {
  Outcome outcome = Outcome::ok;
  Flags flags;
  std::string complaint;
};

// A FlagError becomes Outcome::bad with its text in complaint. The assignment to flags doesn't
// happen then, so they keep their defaults.
Parsed parse(const std::vector<std::string>& args) {
  Parsed r;
  try {
    r.flags = parse_flags(args);
    if (r.flags.help) r.outcome = Outcome::help;
  } catch (const FlagError& e) {
    r.outcome = Outcome::bad;
    r.complaint = e.what();
  }
  return r;
}

TEST(Flags, DashesValuesAndWhereParsingStops) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string dir, hostname, upstream;
    bool verbose;
  };
  const std::string up = "http://127.0.0.1:8686";
  // A boolean flag takes a value only after "=": in "--verbose false" the word "false" is a plain
  // argument, which ends the parsing, so the later hostname isn't read. A string flag takes
  // whatever comes next, even "--hostname". One or two dashes are the same, three are an error.
  const Case cases[] = {
      {{"--dir", "/d"}, Outcome::ok, "/d", "tavernel", up, false},
      {{"--dir=/d"}, Outcome::ok, "/d", "tavernel", up, false},
      {{"-dir", "/d", "-hostname=box", "--upstream", "http://[::1]:9"}, Outcome::ok, "/d", "box", "http://[::1]:9", false},
      {{"--dir=", "--verbose"}, Outcome::ok, "", "tavernel", up, true},
      {{"--dir", "/d", "--verbose", "false", "--hostname", "x"}, Outcome::ok, "/d", "tavernel", up, true},
      {{"--verbose=false", "--dir", "/d"}, Outcome::ok, "/d", "tavernel", up, false},
      {{"--verbose=1"}, Outcome::ok, "", "tavernel", up, true},
      {{"--dir", "/d", "rest", "--hostname", "x"}, Outcome::ok, "/d", "tavernel", up, false},
      {{"--", "--dir", "/d"}, Outcome::ok, "", "tavernel", up, false},
      {{"-", "--dir", "/d"}, Outcome::ok, "", "tavernel", up, false},
      {{"--dir", "--hostname"}, Outcome::ok, "--hostname", "tavernel", up, false},
      {{"--dir"}, Outcome::bad, "", "", "", false},
      {{"--nope"}, Outcome::bad, "", "", "", false},
      {{"---dir=/d"}, Outcome::bad, "", "", "", false},
      {{"-=x"}, Outcome::bad, "", "", "", false},
      {{"--verbose=maybe"}, Outcome::bad, "", "", "", false},
      {{"-h"}, Outcome::help, "", "", "", false},
      {{"--help"}, Outcome::help, "", "", "", false},
      {{"--dir", "/d", "-help"}, Outcome::help, "", "", "", false},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_EQ(r.outcome, c.outcome) << joined << r.complaint;
    // For help and bad rows the remaining columns are only placeholders and aren't compared.
    if (c.outcome != Outcome::ok) {
      if (c.outcome == Outcome::bad) {
        EXPECT_FALSE(r.complaint.empty()) << joined;
      }
      continue;
    }
    EXPECT_EQ(r.flags.dir, c.dir) << joined;
    EXPECT_EQ(r.flags.hostname, c.hostname) << joined;
    EXPECT_EQ(r.flags.upstream, c.upstream) << joined;
    EXPECT_EQ(r.flags.verbose, c.verbose) << joined;
  }
  // Complaints name the flag with one dash, however many were typed.
  EXPECT_EQ(parse({"--nope"}).complaint, "flag provided but not defined: -nope");
  EXPECT_EQ(parse({"--dir"}).complaint, "flag needs an argument: -dir");
}

TEST(Flags, UsageListsEveryFlagAlphabeticallyWithDefaults) {
  const std::string u = usage("morvel-net");
  // find gives npos, the largest value, for a missing text, so an absent entry on the left of a
  // comparison below fails it.
  const auto at = [&](const char* s) { return u.find(s); };
  EXPECT_LT(at("-control-url string"), at("-dir string"));
  EXPECT_LT(at("-dir string"), at("-hostname string"));
  EXPECT_LT(at("-hostname string"), at("-upstream string"));
  EXPECT_LT(at("-upstream string"), at("-verbose\n"));
  EXPECT_NE(at("device name on the tailnet (default \"tavernel\")"), std::string::npos);
  EXPECT_NE(at("(default \"http://127.0.0.1:8686\")"), std::string::npos);
}

TEST(InputLines, LogoutExactlyAndLineLimits) {
  // Spaces and tabs around the word are ignored, but its case and anything else on the line count.
  for (const char* yes : {"logout", "  logout\t", "\tlogout "}) EXPECT_TRUE(is_logout(yes)) << yes;
  for (const char* no : {"Logout", "logout now", "log out", "", "logoutx"}) EXPECT_FALSE(is_logout(no)) << no;

  ::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
  // Sends the input through a pipe and returns the lines that read_lines hands to its callback
  // before it stops.
  const auto lines_of = [](const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Writing needs its own thread: an input larger than the pipe's capacity would block a write
    // that has no reader yet.
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < input.size()) {
        const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
        // Once the read end is closed, write fails with EPIPE, as SIGPIPE is ignored, and the loop
        // ends.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    std::vector<std::string> lines;
    read_lines(fds[0], [&](const std::string& l) { lines.push_back(l); });
    ::close(fds[0]);
    // Joined only after the read end is closed. A writer still blocked on a full pipe would
    // otherwise never wake, and the join would hang.
    writer.join();
    return lines;
  };
  // The carriage return before a line feed is dropped, an empty line is kept, and a last line
  // without a line feed still counts.
  EXPECT_EQ(lines_of("a\r\nb\n\nlast"), (std::vector<std::string>{"a", "b", "", "last"}));
  // 65,535 bytes is the longest line that passes, and reading goes on after it.
  EXPECT_EQ(lines_of("x\n" + std::string(65535, 'y') + "\nz\n"),
            (std::vector<std::string>{"x", std::string(65535, 'y'), "z"}));
  // One byte more stops the reading: neither the long line nor the "logout" after it is delivered.
  EXPECT_EQ(lines_of("x\n" + std::string(65536, 'y') + "\nlogout\n"), (std::vector<std::string>{"x"}))
      << "a line over 65,535 bytes ends the reading";
}

}  // namespace
}  // namespace morvelnet
