#pragma once
// Handing a plain-HTTP phone connection to the server itself (internal to the relay): its socket
// passed over the server's handoff socket with a record of who the caller is, so that the server
// answers the phone directly and nothing is relayed. The server's side is the only reader of the
// record; its lines are described there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "morvelnet/node.hpp"

namespace morvelnet {

// The environment variable that names the server's socket for handing connections over (empty:
// none, and every connection is relayed).
inline constexpr const char* k_handoff_socket_env = "MORVEL_NET_HANDOFF_SOCKET";

// Bounds of the record's texts, in bytes: a longer display name is cut at a character's end, a
// longer picture address left out, a longer login not handed over at all (the connection is relayed).
inline constexpr std::size_t k_handoff_login_limit = 256;
inline constexpr std::size_t k_handoff_name_limit = 1024;
inline constexpr std::size_t k_handoff_pic_limit = 1024;
inline constexpr std::size_t k_handoff_hosts_limit = 8;  // names the requests may be addressed to
inline constexpr std::size_t k_handoff_host_limit = 255;
// The longest record: every bounded text escaped at its worst, with room to spare.
inline constexpr std::size_t k_handoff_record_limit = 32 * 1024;

// The record that goes with a connection from `peer`, one JSON object: the run's secret, the
// caller's address, the names its requests may be addressed to (the relay's own Host rule), and
// from the caller's lookup: the logouts this run had begun, the node's login then (as the status
// lines write it) and the caller's identity as the node gave it (UTF-8; bytes that aren't become
// U+FFFD). None when a login can't be carried (over its bound).
std::optional<std::string> handoff_record(std::string_view secret, const boost::asio::ip::address& peer,
                                          const std::vector<std::string>& hosts, const Lookup& known);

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
