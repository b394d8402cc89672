#include "http/listener.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/epoll.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvel::http {

namespace {

// Makes the epoll set that holds Asio's registration of `fd` watch it exclusively, keeping the data
// Asio gave it; false (Asio's registration as it was) where that can't be done.
bool watch_exclusively([[maybe_unused]] int fd) {
#ifdef __linux__
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const EpollWatch* asio_watch = nullptr;
  const auto watches = epoll_watches_of(st.st_ino);
  for (const auto& w : watches) {
    if (w.fd != fd) continue;
    if (asio_watch != nullptr) return false;  // more than one set: not a registration of Asio's alone
    asio_watch = &w;
  }
  if (asio_watch == nullptr) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  ev.data.u64 = asio_watch->data;
  if (::epoll_ctl(asio_watch->epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0) return false;
  if (::epoll_ctl(asio_watch->epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  ev.events = asio_watch->events;
  ::epoll_ctl(asio_watch->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
#endif
  return false;
}

[[noreturn]] void fail(std::string_view what, int error) {
  throw std::runtime_error("accepting on every connection loop: " + std::string(what) + ": " + std::strerror(error));
}

}  // namespace

LoopAcceptor::LoopAcceptor(boost::asio::io_context::executor_type loop, int fd, bool one_thread)
    : strand(boost::asio::make_strand(loop)), acceptor(loop) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int error = errno;
    ::close(fd);
    fail("reading the listening socket's address", error);
  }
  boost::system::error_code ec;
  if (acceptor.assign(Protocol(address.ss_family, 0), fd, ec); ec) {
    ::close(fd);
    fail("watching the listening socket", ec.value());
  }
  if (acceptor.non_blocking(true, ec); ec) {
    close();
    fail("making the listening socket non-blocking", ec.value());
  }
  exclusive_ = one_thread && watch_exclusively(fd);
}

LoopAcceptor::~LoopAcceptor() { close(); }

void LoopAcceptor::close() {
  exclusive_ = false;
  if (!acceptor.is_open()) return;
  // Released rather than closed: a release removes Asio's registration (and so the exclusive one,
  // which took its place), where its close leaves it behind.
  boost::system::error_code ignored;
  const int fd = acceptor.release(ignored);
  if (fd >= 0) ::close(fd);
}

std::vector<EpollWatch> epoll_watches_of(ino_t inode) {
  std::vector<EpollWatch> out;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long epoll_fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    char link[64];
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, link, sizeof link);
    if (n <= 0 || std::string_view(link, static_cast<std::size_t>(n)) != "anon_inode:[eventpoll]") continue;
    // One line per watched descriptor: "tfd: 12 events: 80000019 data: 55d0c8a0 pos:0 ino:3f2 sdev:8".
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    for (std::string line; std::getline(info, line);) {
      int fd = -1;
      unsigned events = 0;
      unsigned long long data = 0;
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x data: %llx pos:%*d ino:%lx", &fd, &events, &data, &ino) == 4 &&
          ino == inode) {
        out.push_back({static_cast<int>(epoll_fd), fd, events, data});
      }
    }
  }
  return out;
}

}  // namespace morvel::http
