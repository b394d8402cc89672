#include "morvelnet/handoff.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "morvelnet/text.hpp"

namespace morvelnet {
// (A namespace of its own: in a batched build, the names of the other files of morvelnet meet.)
namespace handover {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using error_code = boost::system::error_code;

constexpr auto k_answer_wait = std::chrono::seconds(2);
constexpr char k_taken = 'k';

// Sends the record with the phone's socket as one message; the bytes sent, -1 when none went.
ssize_t send_with_socket(int control, std::string_view record, int phone) {
  iovec part{const_cast<char*>(record.data()), record.size()};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &phone, sizeof phone);
  int flags = MSG_DONTWAIT;
#if defined(MSG_NOSIGNAL)
  flags |= MSG_NOSIGNAL;
#endif
  return ::sendmsg(control, &msg, flags);
}

// The text cut to at most `limit` bytes, at the end of a character.
std::string cut(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t n = std::max<std::size_t>(1, utf8_length(text, end));
    if (end + n > limit) break;
    end += n;
  }
  return std::string(text.substr(0, end));
}

}  // namespace
}  // namespace handover

std::optional<std::string> handoff_record(std::string_view secret, const boost::asio::ip::address& peer,
                                          const std::vector<std::string>& hosts, const Lookup& known) {
  const auto& identity = known.identity;
  nlohmann::ordered_json r = {{"secret", secret}, {"peer", peer.to_string()}, {"hosts", nlohmann::ordered_json::array()}};
  for (const auto& h : hosts) {
    if (r["hosts"].size() < k_handoff_hosts_limit && !h.empty() && h.size() <= k_handoff_host_limit) r["hosts"].push_back(h);
  }
  r["logouts"] = known.logouts;
  if (known.signed_in_as.size() > k_handoff_login_limit) return std::nullopt;
  r["signed_in_as"] = valid_utf8(known.signed_in_as);
  if (identity) {
    if (identity->login.empty() || identity->login.size() > k_handoff_login_limit) return std::nullopt;
    nlohmann::ordered_json who = {{"login", identity->login},
                                  {"name", handover::cut(identity->name, k_handoff_name_limit)}};
    // As in the relay's headers: only a plain visible-ASCII picture address is passed on.
    if (!identity->pic.empty() && identity->pic.size() <= k_handoff_pic_limit && is_visible_ascii(identity->pic)) {
      who["pic"] = identity->pic;
    }
    r["identity"] = std::move(who);
  }
  std::string text = r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (text.size() > k_handoff_record_limit) return std::nullopt;
  return text;
}

boost::asio::awaitable<Handoff> hand_off(boost::asio::ip::tcp::socket& phone, const std::string& path,
                                         std::string_view record, boost::asio::local::stream_protocol::socket& control) {
  namespace asio = boost::asio;
  using handover::error_code;
  error_code ec;
  control.open(handover::local(), ec);
  if (!ec) control.non_blocking(true, ec);
  if (ec) co_return Handoff::refused;
  const handover::local::endpoint to(path);
  // A full backlog (EAGAIN) or a server that is gone: the connection is relayed instead.
  if (::connect(control.native_handle(), to.data(), static_cast<socklen_t>(to.size())) != 0) co_return Handoff::refused;
  // A fresh connection takes a few KiB at once. What was sent in part (never seen) may have reached
  // the server: the connection can't be relayed then.
  const ssize_t sent = handover::send_with_socket(control.native_handle(), record, phone.native_handle());
  if (sent < 0) co_return Handoff::refused;
  // Once the server may hold the socket, this process lets go of it by releasing it first, so that
  // its event loop stops watching it (closing one of two descriptors of a socket would leave it
  // registered there, with nothing behind the registration), then closing it.
  const auto let_go = [&phone] {
    error_code ignored;
    const int fd = phone.release(ignored);
    if (fd >= 0) ::close(fd);
  };
  if (sent != static_cast<ssize_t>(record.size())) {
    let_go();
    co_return Handoff::unknown;
  }
  asio::steady_timer wait(control.get_executor());
  wait.expires_after(handover::k_answer_wait);
  wait.async_wait([&control](error_code timer_ec) {
    if (!timer_ec) control.cancel(timer_ec);
  });
  char answer = 0;
  auto [read_ec, n] = co_await control.async_read_some(asio::buffer(&answer, 1), asio::as_tuple(asio::use_awaitable));
  wait.cancel();
  // The server closed its side without taking the connection (its copy closed first): it never
  // reads from it.
  if (read_ec == asio::error::eof || read_ec == asio::error::connection_reset) co_return Handoff::refused;
  let_go();
  co_return !read_ec && n == 1 && answer == handover::k_taken ? Handoff::taken : Handoff::unknown;
}

}  // namespace morvelnet
