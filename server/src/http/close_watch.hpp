#pragma once
// Watching a connection for its client's leaving while a GET or HEAD request is answered, so that
// an abandoned request stops its work (a conversion, a long database read) at once.
//
// The watch starts only once the handler waits for something: a handler that answers in the turn
// it was called in (most small answers) has nothing to abandon, and watching it would cost a read,
// a second coroutine and their cancellation on every request. It starts one turn of the
// connection's strand later, which is as soon as a waiting handler lets the strand go.

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "async/wake.hpp"
#include "http/response.hpp"

namespace morvel::http {

struct Connection;

// The close watch's question to an HTTP/1.1 client whose end it read: an interim answer.
inline constexpr std::string_view k_interim_answer = "HTTP/1.1 100 Continue\r\n\r\n";
// And to an HTTP/1.0 client, which may get none: the start of every answer's status line, a byte
// at a time.
inline constexpr std::string_view k_answer_start_10 = "HTTP/1.0 ";

// A connection's close watch, for the request being answered; touched only on its strand.
struct CloseWatch {
  std::uint64_t turn = 0;     // counts the requests answered with a watch
  bool answering = false;     // the handler of request `turn` runs: the watch may start
  bool running = false;       // the watch runs
  bool client_left = false;   // it found the client gone while the handler ran
  boost::asio::cancellation_signal stop;
  async::Wake ended;          // told each time the watch ends
};

// Runs `answer` (the application's answer to a request whose body has been read, or that has
// none) with the close watch: a client that goes away meanwhile cancels the handler, and the
// request then fails. Bytes that arrive meanwhile (a pipelined request) are kept in `buffer` for
// the next turn. Returns only once the watch has ended, so nothing but the session writes after.
boost::asio::awaitable<Response> answer_watched(std::shared_ptr<Connection> c, boost::beast::flat_buffer& buffer,
                                                unsigned version, boost::asio::awaitable<Response> answer);

}  // namespace morvel::http
