#pragma once
// Test helpers: raw TCP connections to a local HTTP server, for requests that a well-behaved
// client library would refuse to send (malformed heads, stalls, split writes).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morvel_test {

class RawConnection {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer (set before connecting).
  explicit RawConnection(unsigned short port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket() failed");
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect to 127.0.0.1 failed");
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of `data`; false when the peer refused it (closed or reset).
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // No more data from us; the server sees the end of the stream.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Reads until the server closes (true) or `wait` passes without that (false); what arrived is
  // appended to `received`. A reset counts as a close.
  bool read_to_close(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      received.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads until `n` more bytes arrived, the server closed, or `wait` passed; appends to `received`
  // and says how many bytes came.
  std::size_t read_up_to(std::size_t n, std::chrono::milliseconds wait) {
    const std::size_t before = received.size();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[16384];
    while (received.size() - before < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - (received.size() - before)), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      received.append(buf, static_cast<std::size_t>(got));
    }
    return received.size() - before;
  }

  // True when the server has closed the connection (checked without waiting).
  bool closed_by_peer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
  }

  std::string received;

 private:
  int fd_;
};

// The status of the first response in `raw` ("HTTP/1.1 400 ..."), 0 when there is none.
inline unsigned first_status(std::string_view raw) {
  if (raw.size() < 12 || raw.substr(0, 5) != "HTTP/") return 0;
  const std::size_t sp = raw.find(' ');
  if (sp == std::string_view::npos || sp + 4 > raw.size()) return 0;
  unsigned status = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (raw[i] < '0' || raw[i] > '9') return 0;
    status = status * 10 + static_cast<unsigned>(raw[i] - '0');
  }
  return status;
}

// Sends `pieces` one write each, ends our side, and collects everything until the server closes.
// `closed` is false when the server kept the connection open past `wait`.
struct Exchange {
  std::string received;
  bool closed = false;
  unsigned status() const { return first_status(received); }
};

inline Exchange exchange(unsigned short port, const std::vector<std::string>& pieces,
                         std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  RawConnection c(port);
  for (const auto& p : pieces) {
    if (!c.send(p)) break;
  }
  c.finish_sending();
  Exchange e;
  e.closed = c.read_to_close(wait);
  e.received = std::move(c.received);
  return e;
}

}  // namespace morvel_test
