#pragma once
// Watching a connection for its client's leaving while a GET or HEAD request is answered, so that
// an abandoned request stops its work (a conversion, a long database read) at once.
//
// The watch starts only once the handler waits for something: a handler that answers in the turn
// it was called in (most small answers) has nothing to abandon, and watching it would cost a read,
// a second coroutine and their cancellation on every request. It starts one turn of the
// connection's strand later, which is as soon as a waiting handler lets the strand go.
//
// The watch writes nothing itself: the questions it asks a client that ended its sending side (does
// it still read?) go to the connection's one writer (socket_writer.hpp), which sends them and sees
// to what they leave owed to the answer.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "async/wake.hpp"
#include "http/response.hpp"

namespace morvel::http {

struct Connection;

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
// request then fails. Bytes that arrive meanwhile (a pipelined request) are kept in `buffer` for the
// next turn. Returns only once the watch has ended, so that no question is asked once the answer is
// being written.
boost::asio::awaitable<Response> answer_watched(std::shared_ptr<Connection> c, boost::beast::flat_buffer& buffer,
                                                unsigned version, boost::asio::awaitable<Response> answer);

}  // namespace morvel::http
