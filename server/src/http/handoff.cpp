// Connections the tailnet helper hands over: one message per connection on the handoff socket, a
// short record and the connection's socket. Only a process of this user's may hand one over, and
// only one that `check` accepts the record of (the helper's run secret is in it); anything else is
// closed at once and logged.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/server_impl.hpp"
#include "morvel_core/log.hpp"

namespace morvel::http {
// (A namespace of its own: in a batched build, the names of the other files of morvel::http meet.)
namespace handover {
namespace {

namespace log = morvel_core::log;
constexpr std::string_view k_component = "morvel::http";
constexpr std::size_t k_record_limit = 4096;
constexpr std::size_t k_descriptors_read = 4;  // more than one is refused, but each is read and closed
constexpr auto k_record_wait = std::chrono::seconds(2);
constexpr char k_taken = 'k';  // the helper lets go of the connection only once it has read this

std::optional<uid_t> peer_uid(int fd) {
#if defined(__linux__)
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#endif
}

struct Handover {
  std::string record;
  std::vector<async::UniqueFd> descriptors;
  bool too_long = false;
};

// The message waiting on `fd`: its bytes and every descriptor that came with it (so none stays open).
std::optional<Handover> receive(int fd) {
  Handover h;
  h.record.resize(k_record_limit + 1);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * k_descriptors_read)];
  iovec part{h.record.data(), h.record.size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  int flags = MSG_DONTWAIT;
#if defined(MSG_CMSG_CLOEXEC)
  flags |= MSG_CMSG_CLOEXEC;
#endif
  const ssize_t n = ::recvmsg(fd, &msg, flags);
  if (n < 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got = -1;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      ::fcntl(got, F_SETFD, FD_CLOEXEC);
      h.descriptors.emplace_back(got);
    }
  }
  h.too_long = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<std::size_t>(n) > k_record_limit;
  h.record.resize(static_cast<std::size_t>(n));
  return h;
}

// The address family of `fd` when it is a TCP connection, else nullopt.
std::optional<int> tcp_family(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return std::nullopt;
  sockaddr_storage address{};
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return std::nullopt;
  return address.ss_family;
}

void refused(std::string_view why) {
  log::warn(k_component, "refused a connection handed over on the helper's socket", {{"reason", why}});
}

asio::awaitable<void> serve_handover(std::shared_ptr<Server::Impl> self, AcceptedSocket control) {
  const auto uid = peer_uid(control.native_handle());
  if (!uid || *uid != ::geteuid()) co_return refused("not from a process of this user's");
  {
    asio::steady_timer wait(control.get_executor());
    wait.expires_after(k_record_wait);
    wait.async_wait([&control](boost::system::error_code ec) {
      if (!ec) control.cancel(ec);
    });
    auto [ec] = co_await control.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return refused("nothing came within 2 s");
  }
  auto got = receive(control.native_handle());
  if (!got) co_return refused("the message couldn't be read");
  if (got->descriptors.size() != 1) {
    co_return refused(fmt::format("{} descriptors came with it, not one", got->descriptors.size()));
  }
  if (got->too_long) co_return refused("its record is longer than 4 KiB");
  const auto family = tcp_family(got->descriptors.front().get());
  if (!family) co_return refused("what came with it isn't a TCP connection");
  std::string why;
  auto handed = self->handoff_check(got->record, why);
  if (!handed) co_return refused(why);
  // Within the relay's share and the server's cap, or not at all (the helper then relays it, and
  // its connection waits for a slot like any other).
  if (!self->local_slots) co_return;
  auto share = self->local_slots->try_acquire();
  if (!share) co_return;
  auto slot = self->slots.try_acquire();
  if (!slot) co_return;

  ConnectionSocket socket(asio::make_strand(self->connection_executor()));
  boost::system::error_code ec;
  const int fd = got->descriptors.front().release();
  if (socket.assign(Protocol(*family, IPPROTO_TCP), fd, ec); ec) {
    ::close(fd);
    co_return refused("the connection couldn't be taken: " + ec.message());
  }
  auto c = std::make_shared<Connection>(std::move(socket), std::move(*slot), std::move(share));
  c->handed_off = std::move(handed);
  int flags = MSG_DONTWAIT;
#if defined(MSG_NOSIGNAL)
  flags |= MSG_NOSIGNAL;
#endif
  if (::send(control.native_handle(), &k_taken, 1, flags) != 1) co_return;  // the helper is gone
  c->control = async::UniqueFd(control.release(ec));
  self->launch(c);
}

}  // namespace
}  // namespace handover

void Server::Impl::take_handoff(AcceptedSocket control) {
  asio::co_spawn(ex, handover::serve_handover(shared_from_this(), std::move(control)), [](std::exception_ptr) {});
}

}  // namespace morvel::http
