#pragma once
// A connection's socket and its one writer. Every byte the server sends on a connection goes
// through the writer, in order: the session's answers (wire.*, send_file.*, write_response.*) and,
// while a handler runs, the close watch's questions to a client that ended its sending side
// (close_watch.*), which the watch hands to the writer rather than sending them itself. What went
// out as a question is the writer's to account for: the rest of an interim answer the socket did
// not take goes before the next answer, and the start of an HTTP/1.0 answer's status line, sent a
// byte at a time as a question, is not sent again when that answer comes.
//
// What the socket takes at once goes by Asio's non-blocking send (a stored file's bytes by the
// kernel's sendfile, which Asio has no call for), the rest by Asio's timed writes on the stream.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/system/error_code.hpp>

#include "http/listener.hpp"
#include "http/server.hpp"

namespace morvel::http {

// Each connection runs on a strand of its own directly over the io_context (no executor erased
// inside another).
using ConnectionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
// Connections come over TCP or, from the tailnet helper, over a Unix socket (Protocol).
using ConnectionSocket = boost::asio::basic_stream_socket<Protocol, ConnectionExecutor>;
// The socket with the time-outs of its reads and writes.
using ConnectionStream = boost::beast::basic_stream<Protocol, ConnectionExecutor>;

// The close watch's question to an HTTP/1.1 client whose end it read: an interim answer.
inline constexpr std::string_view k_interim_answer = "HTTP/1.1 100 Continue\r\n\r\n";
// And to an HTTP/1.0 client, which may get none: the start of its answer's status line, a byte at a
// time. Only the version and the space after it, which every answer to such a client starts with:
// a status is never sent before the answer says it.
inline constexpr std::string_view k_answer_start_10 = "HTTP/1.0 ";

class SocketWriter {
 public:
  explicit SocketWriter(ConnectionStream& stream) : stream_(stream) {}
  SocketWriter(const SocketWriter&) = delete;
  SocketWriter& operator=(const SocketWriter&) = delete;

  // The close watch's next question to a client whose end was read, for an answer of HTTP
  // `version`: sent now, as far as the socket takes it. False when nothing is left to ask with (the
  // start every HTTP/1.0 answer shares is out).
  bool ask(unsigned version);

  // Whether bytes of a question are still to go before the next answer, and sending them (by the
  // timed write when the socket is full). The session finishes them before it answers.
  bool owes_question() const { return interim_owed_ > 0; }
  boost::asio::awaitable<void> finish_question(const ServerOptions& o);

  // The stream for a timed write (Asio's async_write, or Beast's of a serializer), its time-out set: a
  // client that takes nothing for `o.io_timeout` is cut off. Every write that may wait goes to the
  // stream through this, and only once the questions' bytes owed to the answer are out.
  ConnectionStream& timed(const ServerOptions& o) {
    if (interim_owed_ > 0 || start_passed_ != start_sent_) owed_first();
    stream_.expires_after(o.io_timeout);
    return stream_;
  }

  // What the socket takes of `bytes` at once, without waiting (`more`: further bytes follow at
  // once, so these need not leave alone); `ec` says why it took no more (would_block: it is full).
  std::size_t send_now(std::string_view bytes, bool more, boost::system::error_code& ec);
  // What the socket takes at once of `count` bytes of file `fd` from `offset` (moved on), copied by
  // the kernel: 0 when the file ended, nothing when the socket is full. Throws on any other error.
  std::optional<std::size_t> send_file_now(int fd, off_t& offset, std::size_t count);

  // A synchronous write stream for Beast's serializer: what the socket takes at once.
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (start_passed_ < start_sent_) {
      char start[k_answer_start_10.size()];
      const std::size_t n =
          boost::asio::buffer_copy(boost::asio::buffer(start, start_sent_ - start_passed_), buffers);
      return pass_sent_start(std::string_view(start, n));
    }
    return at_once(ec) ? stream_.socket().write_some(buffers, ec) : 0;
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Puts the socket in non-blocking mode before its first write at once (setting it again would be
  // a system call); false when it can't be.
  bool at_once(boost::system::error_code& ec) {
    auto& socket = stream_.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    return !ec;
  }
  // What the socket takes of `bytes` at once, sent with `flags`.
  std::size_t send_at_once(std::string_view bytes, int flags, boost::system::error_code& ec);
  [[noreturn]] static void owed_first();
  // Takes the start of `bytes`, the next bytes of an answer, as sent already where questions sent
  // them; how many it took.
  std::size_t pass_sent_start(std::string_view bytes);

  ConnectionStream& stream_;
  std::size_t interim_owed_ = 0;  // of the last interim answer, the bytes the socket didn't take
  std::size_t start_sent_ = 0;    // of an HTTP/1.0 answer's start, the bytes sent as questions
  std::size_t start_passed_ = 0;  // and of those, the bytes the answer has passed over since
};

}  // namespace morvel::http
