// The folder and file of the server's Unix socket for the tailnet helper, made ready before the
// server listens there.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/app_fixture.hpp"
#include "tailnet/relay_socket.hpp"

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own type and S_ISDIR fails for a link to a folder. An
// existing entry has type bits in its mode, so 0 can only mean that the lookup failed.
mode_t lstat_mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(NetRelaySocket, MakesAPrivateFolderAndRefusesWhatIsntSafe) {
  struct Case {
    const char* what;
    std::function<fs::path(const morvel_test::TempDir&)> setup;  // gives the data folder
    const char* error;                                             // empty: made ready
  };
  // At 120 characters the name is legal for a folder, so create_directories succeeds, but it can't
  // fit in sun_path, which holds 108 bytes on Linux.
  const std::string long_name(120, 'x');
  const Case cases[] = {
      {"a fresh data folder", [](const auto& d) { return d / "data"; }, ""},
      {"an opened-up folder and a socket left behind",
       [](const auto& d) {
         // chmod isn't subject to the umask, so the folder really is 0777 beforehand and the 0700
         // check below proves that it was tightened.
         fs::create_directories(d / "data" / "relay");
         ::chmod((d / "data" / "relay").c_str(), 0777);
         // Closing a bound Unix socket leaves its name in the folder, so the path is then a socket
         // with no listener, as after a server that was killed.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (d / "data" / "relay" / "server.sock").c_str());
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(fd);
         return d / "data";
       },
       ""},
      {"a link where the folder goes",
       [](const auto& d) {
         // The link leads to a real folder: a check that followed links would accept it.
         fs::create_directories(d / "elsewhere");
         fs::create_directories(d / "data");
         fs::create_directory_symlink(d / "elsewhere", d / "data" / "relay");
         return d / "data";
       },
       "not a folder"},
      {"a file where the socket goes",
       [](const auto& d) {
         d.write("data/relay/server.sock", "keep me");
         return d / "data";
       },
       "something other than a socket is in the way"},
      {"a path too long for a socket",
       [&](const auto& d) { return d / long_name / "data"; },
       "too long for a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    morvel_test::TempDir dir;
    const fs::path data = c.setup(dir);
    // Some setups only name the data folder. It has to exist before the call, so that a refusal
    // comes from the case itself.
    fs::create_directories(data);
    if (*c.error == '\0') {
      const fs::path socket = morvel::net::prepare_relay_socket(data);
      EXPECT_EQ(socket, data / "relay" / "server.sock");
      EXPECT_TRUE(S_ISDIR(lstat_mode(data / "relay")));
      // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
      EXPECT_EQ(lstat_mode(data / "relay") & 07777, 0700u);
      EXPECT_EQ(lstat_mode(socket), 0u) << "the way is clear for the new socket";
      continue;
    }
    try {
      morvel::net::prepare_relay_socket(data);
      ADD_FAILURE() << "made ready";
    } catch (const std::runtime_error& e) {
      // The message must give both the reason and the path concerned.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(data.string()), std::string::npos) << e.what();
    }
  }
  // What was in the way is left as it was.
  morvel_test::TempDir dir;
  dir.write("data/relay/server.sock", "keep me");
  EXPECT_THROW(morvel::net::prepare_relay_socket(dir / "data"), std::runtime_error);
  EXPECT_EQ(morvel_test::read_file(dir / "data" / "relay" / "server.sock"), "keep me");
}

}  // namespace
