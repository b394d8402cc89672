#pragma once
// The tailnet node as the helper sees it: a small interface over whatever runs the node (a tailnet
// daemon driven through its local API, or the stand-in that tests use). Every call may come from any
// thread at any time; implementations are safe for concurrent use. Failures are thrown as
// std::runtime_error whose text says what failed.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace morvelnet {

struct UserProfile {
  std::string login;         // login name, such as "dj@example.com"
  std::string display_name;  // as the user wrote it: any text, possibly not UTF-8
  std::string pic;           // profile picture address, possibly empty
};

// The node's own device as its status reports it.
struct SelfNode {
  std::string dns_name;                // "tavernel.tail1234.ts.net." (trailing dot as reported)
  std::vector<std::string> addresses;  // tailnet addresses in the node's order, IPv4 and IPv6
  std::string user_id;                 // key into NodeStatus::users
};

// The node's status without its peer list.
struct NodeStatus {
  std::string backend_state;  // "Running", "NeedsLogin", "NeedsMachineAuth", "Stopped", "Starting", ...
  std::string auth_url;
  std::optional<SelfNode> self;
  std::map<std::string, UserProfile> users;  // by user id
  std::vector<std::string> cert_domains;     // domains the tailnet issues certificates for
};

// Who a remote tailnet address belongs to.
struct WhoIs {
  std::vector<std::string> tags;  // the calling device's tags; empty for a user's own device
  std::optional<UserProfile> profile;
};

// Preferences for starting the node again (after a logout).
struct Prefs {
  std::string hostname;
  bool want_running = true;
  std::string control_url;  // empty: the default coordination server
};

// A certificate chain and its private key, both PEM.
struct TlsPair {
  std::string cert_pem;
  std::string key_pem;
};

// Thrown by Backend::start when nothing runs the node (no tailnet daemon to reach): the helper then
// says so once and waits for one, rather than exiting to be started again and again.
class NoDaemon : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Brings the node up (or reaches it). Nothing else is called before this succeeded.
  virtual void start() = 0;
  // After start() threw NoDaemon: whether the daemon may be there now (its socket appeared or was
  // made again). Cheap: the waiting helper asks every second.
  virtual bool daemon_may_be_there() { return true; }
  virtual NodeStatus status() = 0;
  virtual WhoIs who_is(const boost::asio::ip::tcp::endpoint& remote) = 0;
  // True when who_is answers from memory without waiting on anything (it then runs on the
  // relay's own threads).
  virtual bool quick_who_is() const { return false; }
  virtual void logout() = 0;
  virtual void new_profile() = 0;
  virtual void start_with_prefs(const Prefs& prefs) = 0;
  virtual void login_interactive() = 0;
  // Listening sockets for a tailnet port, bound on the node's tailnet side only (never the
  // computer's other networks). At least one, or an exception.
  virtual std::vector<boost::asio::ip::tcp::acceptor> listen(const boost::asio::any_io_executor& ex,
                                                             std::uint16_t port) = 0;
  virtual TlsPair certificate(const std::string& domain) = 0;
  virtual void close() = 0;
};

}  // namespace morvelnet
