#pragma once
// The relay: HTTP from the tailnet (port 80, and 443 with the node's certificate when the tailnet
// issues one) to the Tavernel server on this computer, with each caller's real tailnet identity.

#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvelnet/node.hpp"
#include "morvelnet/relay_limits.hpp"
#include "morvelnet/upstream.hpp"

namespace morvelnet {

// The environment variable that holds the secret the server expects on relayed requests.
inline constexpr const char* k_secret_env = "MORVEL_NET_SECRET";
// The environment variable that names the server's Unix socket for the relay (empty: none).
inline constexpr const char* k_server_socket_env = "MORVEL_NET_SERVER_SOCKET";

// The relay can't listen or has stopped; the text says why.
class RelayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RelayServer {
 public:
  RelayServer(Node& node, Upstream upstream, std::string secret, RelayLimits limits = {}, unsigned threads = 2);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Offers plain-HTTP connections to the server's handoff socket at `path` before relaying them
  // (call before open()).
  void hand_off_to(std::string path);
  // Listens on port 80 (throws RelayError when it can't) and serves it, then follows the node
  // (below).
  void open();
  // Makes the ports match the node as its latest status read found it. Ports 80 and 443 listen on
  // the node's addresses as they are now: a node signed in again (which may give it new ones)
  // has them listened on anew, the old ones closed. Port 443 matches the node's certificate:
  // opened with TLS when the tailnet issues one (a new name brings its certificate to new
  // connections), closed when it no longer does. The certificate is fetched on a thread of its own
  // and put in place by the first call after it came: this never waits for it. A failure is logged
  // once and tried again after a pause (2 s, doubling to a minute): to open 443, port 80 goes on
  // alone; to listen on new addresses, nothing listens on 80 meanwhile (the old ones are gone).
  // Called for each read that finds the node running, always by the same thread (as open()).
  void follow_node();
  // Whether port 443 listens now (with a certificate).
  bool https() const;
  // The local ports actually listened on (port 80's first, then 443's when open).
  std::vector<std::uint16_t> ports() const;
  // Blocks until the port 80 server ends; why it ended.
  std::string wait();
  void stop();
  // Caller connections open now.
  std::size_t connections() const;

 private:
  void follow_addresses();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The helper's relay, open (throws RelayError when it can't listen). The secret comes from
// MORVEL_NET_SECRET, the limits from MORVEL_NET_LIMITS, the server's Unix socket (which then
// replaces the upstream's TCP address) from MORVEL_NET_SERVER_SOCKET, its socket for handing
// connections over from MORVEL_NET_HANDOFF_SOCKET.
std::unique_ptr<RelayServer> open_relay(Node& node, const Upstream& upstream);

}  // namespace morvelnet
