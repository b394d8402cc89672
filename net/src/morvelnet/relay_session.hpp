#pragma once
// One caller connection of the relay (internal to the relay).

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "morvelnet/node.hpp"
#include "morvelnet/open_connections.hpp"
#include "morvelnet/refusals.hpp"
#include "morvelnet/relay_limits.hpp"
#include "morvelnet/upstream.hpp"

namespace morvelnet {

struct RelayShared {
  RelayShared(Node& n, Upstream u, std::string s, RelayLimits l)
      : node(n), upstream(std::move(u)), secret(std::move(s)), limits(l) {}

  Node& node;
  Upstream upstream;
  std::string secret;
  RelayLimits limits;
  // The server's socket for handing plain-HTTP connections over; empty: every connection is relayed.
  std::string handoff;
  boost::asio::thread_pool lookups{2};  // who-is calls, which may block on the node
  Refusals refusals{};                   // what was refused, summarised in the log
  OpenConnections open;                  // caller connections, which a logout ends
};

// Serves one accepted connection until it closes: requests relayed one after another, the upstream
// connection kept for the next request while both sides allow it and it is fresh. A plain one is
// first offered to the server itself (when it has a handoff socket and the node is signed in and
// running), and relayed only when the server doesn't take it; one it took counts as open here until
// the server ends it. A logout ends every connection open at its start.
boost::asio::awaitable<void> serve_plain(boost::asio::ip::tcp::socket socket, RelayShared& shared);
boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                       RelayShared& shared);

}  // namespace morvelnet
