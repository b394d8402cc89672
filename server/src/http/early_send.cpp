#include "http/early_send.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "http/response.hpp"
#include "http/server_impl.hpp"

namespace morvel::http {
namespace {

// The most sent before the connection's loop takes over: enough for the first bytes to be on their
// way, little enough that a fast reader doesn't hold a pool thread.
constexpr std::uint64_t k_most = 256 * 1024;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

SentAtOnce send_at_once(int fd, std::string_view bytes) {
  SentAtOnce sent;
  while (sent.count < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent.count, bytes.size() - sent.count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent.count += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && !would_block(errno)) sent.error = errno;
      break;
    }
  }
  return sent;
}

EarlySend::EarlySend(Connection& c, unsigned version, bool keep_alive)
    : c_(c), fd_(c.stream.socket().native_handle()), version_(version), keep_alive_(keep_alive) {
  // A socket that would block must never hold the pool thread: no early start unless it can't.
  boost::system::error_code ec;
  c.stream.socket().non_blocking(true, ec);
  usable_ = !ec;
}

void EarlySend::start(Response& r) {
  auto* f = std::get_if<FileBody>(&r.body);
  if (started_ || !usable_ || f == nullptr) return;
  started_ = true;
  file_ = f->file.get();
  const std::string head = file_head(r, version_, f->length, keep_alive_);
  // The loop closes the socket only under this lock, so the descriptor is still this connection's.
  const std::lock_guard lock(c_.socket_mutex);
  if (c_.socket_closed) {
    failed_ = true;
    return;
  }
  c_.answer_begun = true;
  const SentAtOnce sent = send_at_once(fd_, head);
  if (sent.error != 0) {
    failed_ = true;
    return;
  }
  if (sent.count < head.size()) {
    head_left_ = head.substr(sent.count);
    return;
  }
  off_t offset = static_cast<off_t>(f->offset);
  std::uint64_t left = std::min(f->length, k_most);
  while (left > 0) {
    const ssize_t n = ::sendfile(fd_, f->file->fd(), &offset, static_cast<std::size_t>(left));
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !would_block(errno)) failed_ = true;
    break;  // full for now, or the file ended early (the loop's send finds that and ends the connection)
  }
  const auto body_sent = static_cast<std::uint64_t>(offset) - f->offset;
  f->offset += body_sent;
  f->length -= body_sent;
}

}  // namespace morvel::http
