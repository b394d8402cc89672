#pragma once
// Handing a plain-HTTP phone connection to the server itself (internal to the relay): its socket
// passed over the server's handoff socket with a record of who the caller is, so that the server
// answers the phone directly and nothing is relayed. The server's side is the only reader of the
// record; its lines are described there.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "morvelnet/node.hpp"

namespace morvelnet {

// The environment variable that names the server's socket for handing connections over (empty:
// none, and every connection is relayed).
inline constexpr const char* k_handoff_socket_env = "MORVEL_NET_HANDOFF_SOCKET";

// The record that goes with a connection from `peer`: the run's secret, the caller's address and
// its identity, the values as the relay's identity headers would carry them.
std::string handoff_record(std::string_view secret, const boost::asio::ip::address& peer,
                           const std::optional<Identity>& identity);

enum class Handoff {
  taken,    // the server serves the connection now; `control` stays open until it ends
  refused,  // the server didn't take it and never will: relay it
  unknown,  // no answer in time: the server may have it, so nobody else may read from it
};

// Offers `phone` (nothing read from it yet) to the server at `path` with `record`. Taken or
// unknown: this process has let go of the socket (closed here; the connection goes on in the server).
boost::asio::awaitable<Handoff> hand_off(boost::asio::ip::tcp::socket& phone, const std::string& path,
                                         std::string_view record, boost::asio::local::stream_protocol::socket& control);

}  // namespace morvelnet
