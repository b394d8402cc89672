#pragma once
// The real node: a running tailnet daemon driven through its local API (HTTP/1.1 over its Unix
// socket). The daemon keeps its own state and sign-in; the helper only reads and steers it, and
// listens on the node's own tailnet addresses.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "morvelnet/backend.hpp"
#include "morvelnet/node.hpp"

namespace morvelnet {

// The environment variable that names the daemon's socket.
inline constexpr const char* k_socket_env = "MORVEL_NET_SOCKET";

// The daemon's socket: MORVEL_NET_SOCKET when set, else "tailscaled.sock" in the state folder when
// present, else the system's usual places.
std::string find_daemon_socket(const std::string& dir);

class LocalApiBackend final : public Backend {
 public:
  explicit LocalApiBackend(std::string socket_path, LogFunction log = {});
  ~LocalApiBackend() override;

  void start() override;
  bool daemon_may_be_there() override;
  NodeStatus status() override;
  WhoIs who_is(const boost::asio::ip::tcp::endpoint& remote) override;
  void logout() override;
  void new_profile() override;
  void start_with_prefs(const Prefs& prefs) override;
  void login_interactive() override;
  std::vector<boost::asio::ip::tcp::acceptor> listen(const boost::asio::any_io_executor& ex,
                                                     std::uint16_t port) override;
  TlsPair certificate(const std::string& domain) override;
  void close() override;

  struct Answer {
    unsigned status = 0;
    std::string body;
  };
  // One local-API call, on a connection to the daemon kept open between calls (a few of them, one
  // call at a time on each). Throws when the daemon can't be reached or its answer can't be read.
  Answer call(const char* method, const std::string& target, const std::string& body = {});

 private:
  // Throws "{method} {path}: {status} {body}" unless the answer has the expected status.
  Answer expect(const char* method, const std::string& target, unsigned expected, const std::string& body = {});

  struct Connections;
  std::string socket_path_;
  // The daemon's socket file (device, inode, change time) as it was when it couldn't be reached
  // (none when there was none).
  std::optional<std::tuple<dev_t, ino_t, long, long>> missing_socket_;
  LogFunction log_;
  std::unique_ptr<Connections> connections_;
};

}  // namespace morvelnet
