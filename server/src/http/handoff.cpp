// Connections the tailnet helper hands over: one message per connection on the handoff socket, a
// short record and the connection's socket. Only a process of this user's may hand one over, and
// only one that `check` accepts the record of (the helper's run secret is in it); anything else is
// closed at once and logged.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/timers.hpp"
#include "http/refusal_log.hpp"
#include "http/server_impl.hpp"
#include "morvel_core/log.hpp"

namespace morvel::http {
// (A namespace of its own: in a batched build, the names of the other files of morvel::http meet.)
namespace handover {
namespace {

namespace log = morvel_core::log;
constexpr std::string_view k_component = "morvel::http";
constexpr std::size_t k_record_limit = 32 * 1024;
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
  std::vector<morvel_core::UniqueFd> descriptors;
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

// The address family of `fd` when it is a connected TCP socket (not a listening one, nor one never
// connected), else nullopt.
std::optional<int> connected_tcp_family(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) return std::nullopt;
#if defined(SO_PROTOCOL)
  length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &length) != 0 || value != IPPROTO_TCP) return std::nullopt;
#endif
  length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 0) return std::nullopt;
  sockaddr_storage address{};
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return std::nullopt;
  sockaddr_storage peer{};
  length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.ss_family != address.ss_family) {
    return std::nullopt;
  }
  return address.ss_family;
}

void refused(std::string_view why) {
  refusal_log().warn(k_component, "refused a connection handed over on the helper's socket", "reason", why,
                     {{"reason", why}});
}

constexpr std::string_view k_busy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 57\r\n"
    "Connection: close\r\nRetry-After: 5\r\n\r\nToo many connections to Tavernel; try again in a moment.\n";

// Answers a phone connection over a cap with 503 at once, without reading its request; what it
// sends is read and dropped for a moment (up to 2 s) so that the close doesn't reset the answer away.
asio::awaitable<void> answer_busy(AcceptedSocket phone) {
  boost::system::error_code ec;
  (void)::send(phone.native_handle(), k_busy.data(), k_busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  phone.shutdown(asio::socket_base::shutdown_send, ec);
  asio::steady_timer wait(phone.get_executor());
  wait.expires_after(std::chrono::seconds(2));
  wait.async_wait([&phone](boost::system::error_code timer_ec) {
    if (!timer_ec) phone.cancel(timer_ec);
  });
  std::array<char, 4096> sink{};
  for (;;) {
    auto [read_ec, n] = co_await phone.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
  }
  wait.cancel();
}

// Closes a handed-over connection when the helper run that handed it over ends (or ends with it).
asio::awaitable<void> close_with_run(std::shared_ptr<Connection> c) {
  const auto r = co_await async::first_of(c->handed_off->ended->wait(), c->ended.wait());
  if (r.first && !r.second) force_close(*c);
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
  if (got->too_long) co_return refused("its record is longer than 32 KiB");
  const auto family = connected_tcp_family(got->descriptors.front().get());
  if (!family) co_return refused("what came with it isn't a connected TCP socket");
  std::string why;
  auto handed = self->handoff_check(got->record, why);
  if (!handed) co_return refused(why);

  int flags = MSG_DONTWAIT;
#if defined(MSG_NOSIGNAL)
  flags |= MSG_NOSIGNAL;
#endif
  // Within the cap of its device, the relay's share and the server's cap, or answered 503 at once:
  // whatever the helper counted (a new run counts from nothing), these counts are the server's.
  auto device = self->handed_per_device.try_take(handed->device, self->options.handoff_per_device);
  auto share = device && self->local_slots ? self->local_slots->try_acquire() : std::nullopt;
  auto slot = share ? self->slots.try_acquire() : std::nullopt;
  if (::send(control.native_handle(), &k_taken, 1, flags) != 1) co_return;  // the helper is gone
  boost::system::error_code ec;
  const int fd = got->descriptors.front().release();
  if (!slot) {
    refusal_log().warn(k_component, "too many connections handed over; answered 503", "device", handed->device,
                       {{"device", handed->device}, {"cap", device ? "the helper's share" : "one device's"}});
    AcceptedSocket phone(self->ex);
    if (phone.assign(Protocol(*family, IPPROTO_TCP), fd, ec); ec) {
      ::close(fd);
      co_return;
    }
    co_return co_await answer_busy(std::move(phone));
  }
  auto place = self->loops.take();
  ConnectionSocket socket(asio::make_strand(place.executor()));
  if (socket.assign(Protocol(*family, IPPROTO_TCP), fd, ec); ec) {
    ::close(fd);
    co_return refused("the connection couldn't be taken: " + ec.message());
  }
  auto c = std::make_shared<Connection>(std::move(socket), std::move(place), std::move(*slot), std::move(share));
  c->handed_off = std::move(handed);
  c->device_slot.emplace(std::move(*device));
  c->control = morvel_core::UniqueFd(control.release(ec));
  if (self->launch(c) && c->handed_off->ended) {
    {
      std::lock_guard lock(self->mutex);
      ++self->run_watches;
    }
    asio::co_spawn(c->stream.get_executor(), close_with_run(c), [self](std::exception_ptr) {
      {
        std::lock_guard lock(self->mutex);
        --self->run_watches;
      }
      self->connection_ended.notify_all();
    });
  }
}

}  // namespace
}  // namespace handover

void Server::Impl::take_handoff(AcceptedSocket control) {
  asio::co_spawn(ex, handover::serve_handover(shared_from_this(), std::move(control)), [](std::exception_ptr) {});
}

}  // namespace morvel::http
