#pragma once
// One connection as the server holds it: its socket (TCP or Unix) and that socket's one writer,
// the places it takes, its cancellation and what the session and the close watch know of its
// client (Beast lives only in the HTTP layer's internal headers).

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include "async/flag.hpp"
#include "async/semaphore.hpp"
#include "http/close_watch.hpp"
#include "http/device_counts.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "http/socket_writer.hpp"
#include "morvel_core/unique_fd.hpp"

namespace morvel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A socket taken on the server's own executor (the handoff socket's connections).
using AcceptedSocket = asio::basic_stream_socket<Protocol, asio::io_context::executor_type>;

// The TCP endpoint that `ep` holds; nullopt for any other kind (a Unix socket's).
inline std::optional<asio::ip::tcp::endpoint> tcp_endpoint_of(const Protocol::endpoint& ep) {
  const int family = ep.data()->sa_family;
  asio::ip::tcp::endpoint out;
  if ((family != AF_INET && family != AF_INET6) || ep.size() > out.capacity()) return std::nullopt;
  std::memcpy(out.data(), ep.data(), ep.size());
  out.resize(ep.size());
  return out;
}

// One accepted connection; touched only on its strand, except `closing`.
struct Connection {
  Connection(ConnectionSocket socket, LoopChoice::Place p, async::Semaphore::Permit s,
             std::optional<async::Semaphore::Permit> share)
      : stream(std::move(socket)), place(std::move(p)), slot(std::move(s)), share_slot(std::move(share)) {}
  // The socket. Its one owner is the connection's strand (`stream`'s executor): every write to it
  // and its close happen there and nowhere else; a close from outside (idle at shutdown, forced) is
  // posted to the strand. Every byte written goes through `writer`, the close watch's questions
  // included.
  ConnectionStream stream;
  SocketWriter writer{stream};
  LoopChoice::Place place;             // its place on the connection loop it runs on
  async::Semaphore::Permit slot;       // one of the server's connection slots
  std::optional<async::Semaphore::Permit> share_slot;  // and one of its listener's share, if it has one
  asio::cancellation_signal cancel;
  bool started = false;                // the session runs (a cancellation may be sent)
  bool idle = true;                    // waiting for the next request's head
  bool peer_ended = false;             // the client's end was read: nothing more will arrive
  std::atomic<bool> closing = false;  // answer the current request, then close
  CloseWatch watch;                    // the close watch of the request being answered
  // Set for a connection the tailnet helper handed over; `control` is the helper's side of the
  // handover, closed with the connection (which tells the helper it has ended).
  std::shared_ptr<const HandedOff> handed_off;
  morvel_core::UniqueFd control;
  std::optional<DeviceCounts::Slot> device_slot;  // a handed-over connection's place in its device's count
  async::Flag ended;  // set when the connection has finished
};

}  // namespace morvel::http
