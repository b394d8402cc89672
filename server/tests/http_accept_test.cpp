// How the connection loops share the listening socket: a new connection wakes one waiting loop
// (each of the server's own loops watches the socket exclusively, no other set watches it), a burst
// of connections is served whole, and the port stays the server's alone.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http/listener.hpp"
#include "http/router.hpp"
#include "support/http_test_server.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace morvel::http;
using namespace std::chrono_literals;
using morvel_test::RawConnection;
using morvel_test::TestServer;
namespace asio = boost::asio;

Handler quick_app() {
  Router r;
  r.get("/quick", [](Request&) -> asio::awaitable<Response> { co_return text(200, "quick"); });
  return r.handler();
}

// The inode of the socket that listens on `port` in this process; 0 when there is none.
ino_t listening_inode(unsigned short port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_in address{};
    size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET ||
        ntohs(address.sin_port) != port) {
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) return st.st_ino;
  }
  return 0;
}

// On the executor given to the server (0), and with each of its own loops accepting (3).
class AcceptingLoops : public ::testing::TestWithParam<std::size_t> {};

ServerOptions on_loops(std::size_t threads) {
  ServerOptions o;
  o.threads = threads;
  return o;
}

// One watch per accepting loop and none besides; exclusive on the server's own loops (one thread
// each), not on an executor that several threads may run.
TEST_P(AcceptingLoops, EachLoopWatchesTheListenerOnceAndOwnLoopsExclusively) {
  const bool own_loops = GetParam() > 0;
  TestServer server(quick_app(), on_loops(GetParam()));
  ASSERT_EQ(morvel_test::request(server.port(), {"GET", "/quick", {}, std::nullopt}).body, "quick");
  const ino_t listener = listening_inode(server.port());
  ASSERT_NE(listener, ino_t{0});
  const auto watches = epoll_watches_of(listener);
  std::set<int> sets;
  for (const auto& w : watches) {
    EXPECT_EQ((w.events & EPOLLEXCLUSIVE) != 0, own_loops) << "descriptor " << w.fd << " in set " << w.epoll_fd;
    sets.insert(w.epoll_fd);
  }
  EXPECT_EQ(watches.size(), std::max<std::size_t>(GetParam(), 1));
  EXPECT_EQ(sets.size(), watches.size());
}

TEST_P(AcceptingLoops, ABurstOfConnectionsIsServedWholeAndTheSameAddressStaysInUse) {
  TestServer server(quick_app(), on_loops(GetParam()));
  // Queued faster than the loops accept: none is left waiting once the burst has stopped.
  std::vector<std::unique_ptr<RawConnection>> burst;
  for (int i = 0; i < 64; ++i) burst.push_back(std::make_unique<RawConnection>(server.port()));
  for (const auto& c : burst) ASSERT_TRUE(c->send("GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  for (const auto& c : burst) {
    EXPECT_TRUE(c->read_to_close(10s));
    EXPECT_EQ(morvel_test::first_status(c->received), 200u) << c->received;
  }

  asio::io_context ioc;
  Server second(ioc.get_executor(), quick_app(), on_loops(GetParam()));
  try {
    second.listen({asio::ip::address_v4::loopback(), server.port()});
    ADD_FAILURE() << "a second server listened on the port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Address already in use");
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, AcceptingLoops, ::testing::Values(std::size_t{0}, std::size_t{3}));

}  // namespace
