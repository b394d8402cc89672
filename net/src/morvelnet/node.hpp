#pragma once
// The one tailnet node of the helper: started once, polled for its status, signed out on request,
// asked who each relayed caller is, and closed when the helper's input ends. Written once over any
// Backend; safe to call from the main loop, the input reader and the relay at the same time.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "morvelnet/backend.hpp"
#include "morvelnet/host_names.hpp"

namespace morvelnet {

// Where the node library's own messages go; none discards them.
using LogFunction = std::function<void(const std::string&)>;

struct Config {
  std::string Dir;         // where the node keeps its state
  std::string Hostname;    // the device name it asks for
  std::string ControlURL;  // empty: the default coordination server
  bool Ephemeral = false;  // keep the state in memory only
  LogFunction Logf;
};

// The six values of the normal status line.
struct Status {
  std::string State;  // "running", "stopped", "needs-login" or "starting"
  std::string AuthURL;
  std::string Name;
  std::string IP;
  std::string Login;
  bool HTTPS = false;
};

// An error as a text; none means success.
using Error = std::optional<std::string>;

struct StatusResult {
  Status status;
  Error error;
};

// The caller of one relayed request.
struct Identity {
  std::string login;
  std::string name;
  std::string pic;
};

// A who-is answer for one caller: its identity, or none; `failed` when the node could not be asked
// (then a later lookup may still find the caller).
struct Lookup {
  std::optional<Identity> identity;
  bool failed = false;
};

// The node's status reduced to the status line's values.
Status map_status(const NodeStatus& node);

// The identity that a who-is answer gives: only a device without tags that has its owner's profile.
std::optional<Identity> identity_of(const WhoIs& who);

class Node {
 public:
  Node(Config config, std::unique_ptr<Backend> backend);

  Error Start();
  // The last Start failed because no daemon runs the node (see NoDaemon).
  bool no_daemon() const { return no_daemon_.load(); }
  StatusResult Status();
  Error Logout();
  Error Close();
  // The caller's identity, or none (not started, lookup failed, tagged device, no profile).
  std::optional<Identity> WhoIs(const boost::asio::ip::tcp::endpoint& remote);
  morvelnet::Lookup LookUp(const boost::asio::ip::tcp::endpoint& remote);
  // The names relayed requests may be addressed to, from the latest status read.
  const HostNames& host_names() const { return host_names_; }

  bool started() const { return started_.load(); }
  const Config& config() const { return config_; }
  Backend& backend() { return *backend_; }

 private:
  Config config_;
  std::unique_ptr<Backend> backend_;
  std::atomic<bool> started_{false};
  std::atomic<bool> no_daemon_{false};
  HostNames host_names_;
};

// Creates the node: turns the node library's log upload off in this process's environment and keeps
// the settings. Nothing is started or contacted.
std::unique_ptr<Node> New(Config config, std::unique_ptr<Backend> backend);

}  // namespace morvelnet
