/*
 * Sends what a connection's socket takes without waiting, and accounts for question bytes that
 * went out ahead of an answer. The unsent tail of an interim answer is cleared by finish_question
 * before the answer starts, while HTTP/1.0 start bytes are skipped by pass_sent_start as the
 * answer's own first bytes come by. A timed write throws while either is unsettled, and a file
 * send while the start is, because their bytes would land out of order.
 */
#include "http/socket_writer.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace morvel::http {

namespace {

bool full(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace

// `ec` must be clear on entry: at_once leaves it untouched once the socket is non-blocking, so an
// old error would stop the send before its first byte.
std::size_t SocketWriter::send_at_once(std::string_view bytes, int flags, boost::system::error_code& ec) {
  std::size_t sent = 0;
  if (!at_once(ec)) return sent;
  while (sent < bytes.size()) {
    const std::size_t n = stream_.socket().send(boost::asio::buffer(bytes.substr(sent)), flags, ec);
    sent += n;
    // An interrupted send is tried again, and the next call overwrites `ec`.
    if (ec == boost::asio::error::interrupted) continue;
    if (ec || n == 0) break;
  }
  return sent;
}

void SocketWriter::owed_first() {
  throw std::logic_error("an answer's bytes were to go before the close watch's question was out");
}

std::size_t SocketWriter::pass_sent_start(std::string_view bytes) {
  if (start_passed_ == start_sent_) return 0;
  const std::string_view ahead = k_answer_start_10.substr(start_passed_, start_sent_ - start_passed_);
  const std::size_t n = std::min(ahead.size(), bytes.size());
  // With "HTTP" sent as questions, an answer starting "HTTP/1.0 200" matches and has 4 bytes
  // skipped; one starting "HTTP/1.1" fails only once the differing digit was sent.
  if (bytes.substr(0, n) != ahead.substr(0, n)) {
    throw std::logic_error("an answer's start was sent ahead for an answer of another version");
  }
  start_passed_ += n;
  // Both counts return to zero together, so the next answer on this connection isn't shortened
  // too.
  if (start_passed_ == start_sent_) start_passed_ = start_sent_ = 0;
  return n;
}

bool SocketWriter::ask(unsigned version) {
  boost::system::error_code ignored;  // a client that is gone is found so by its reset
  if (version < 11) {
    if (start_sent_ == k_answer_start_10.size()) return false;
    start_sent_ += send_at_once(k_answer_start_10.substr(start_sent_, 1), 0, ignored);
    return true;
  }
  // What the socket did not take of the last one goes first.
  if (interim_owed_ == 0) interim_owed_ = k_interim_answer.size();
  // If the socket took 10 of the 25 bytes, 15 stay owed and the next question resumes at byte 10
  // instead of starting a new interim answer.
  interim_owed_ -= send_at_once(k_interim_answer.substr(k_interim_answer.size() - interim_owed_), 0, ignored);
  return true;
}

boost::asio::awaitable<void> SocketWriter::finish_question(const ServerOptions& o) {
  // The debt is zeroed before the write because timed() throws while it is above zero.
  const std::string_view rest = k_interim_answer.substr(k_interim_answer.size() - std::exchange(interim_owed_, 0));
  boost::system::error_code ec;
  const std::size_t sent = send_at_once(rest, 0, ec);
  if (ec && !full(ec)) throw boost::system::system_error(ec, "sending an interim answer");
  if (sent == rest.size()) co_return;
  co_await boost::asio::async_write(timed(o), boost::asio::buffer(rest.substr(sent)), boost::asio::use_awaitable);
}

std::size_t SocketWriter::send_now(std::string_view bytes, bool more, boost::system::error_code& ec) {
  ec = {};
  const std::size_t passed = pass_sent_start(bytes);
  // Skipped bytes count as taken, so the caller advances past them as well.
  return passed + send_at_once(bytes.substr(passed), more ? MSG_MORE : 0, ec);
}

std::optional<std::size_t> SocketWriter::send_file_now(int fd, off_t& offset, std::size_t count) {
  if (start_passed_ != start_sent_) throw std::logic_error("a file's bytes were to go before its answer's head");
  boost::system::error_code ec;
  if (!at_once(ec)) throw boost::system::system_error(ec, "sending a file");
  for (;;) {
    const ssize_t n = ::sendfile(stream_.socket().native_handle(), fd, &offset, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) throw boost::system::system_error(errno, boost::system::system_category(), "sending a file");
  }
}

}  // namespace morvel::http
