#pragma once
// The one tailnet node of the helper: started once, polled for its status, signed out on request,
// asked who each relayed caller is, and closed when the helper's input ends. Written once over any
// Backend; safe to call from the main loop, the input reader and the relay at the same time.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvelnet/backend.hpp"
#include "morvelnet/handover_gate.hpp"
#include "morvelnet/host_names.hpp"

namespace morvelnet {

// Where the node library's own messages go; none discards them.
using LogFunction = std::function<void(const std::string&)>;

struct Config {
  std::string dir;          // where the node keeps its state
  std::string hostname;     // the device name it asks for
  std::string control_url;  // empty: the default coordination server
  bool ephemeral = false;   // keep the state in memory only
  LogFunction log;
};

// The six values of the normal status line.
struct Status {
  std::string state;  // "running", "stopped", "needs-login" or "starting"
  std::string auth_url;
  std::string name;
  std::string ip;
  std::string login;
  bool https = false;
};

// A logout that failed: what() says what failed in the user's words (shown by the app), detail()
// what the daemon said (for the log).
class NodeError : public std::runtime_error {
 public:
  NodeError(const std::string& said, std::string detail) : std::runtime_error(said), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// The caller of one relayed request.
struct Identity {
  std::string login;
  std::string name;
  std::string pic;
};

// A who-is answer for one caller: its identity, or none; `failed` when the node could not be asked
// or doesn't count as signed in (then a later lookup may still find the caller). `era`: the sign-in
// it came from, with the logouts begun and the node's login then (see HandoverGate).
struct Lookup {
  std::optional<Identity> identity;
  bool failed = false;
  std::uint64_t era = 0;
  std::uint64_t logouts = 0;
  std::string signed_in_as;
};

// The node's status reduced to the status line's values.
Status map_status(const NodeStatus& node);

// The identity that a who-is answer gives: only a device without tags that has its owner's profile.
std::optional<Identity> identity_of(const WhoIs& who);

class Node {
 public:
  // Keeps the settings and turns the node library's log upload off in this process's environment.
  // Nothing is started or contacted.
  Node(Config config, std::unique_ptr<Backend> backend);

  // Brings the node up. Throws the back end's error as it is (NoDaemon when nothing runs the node).
  void start();
  // Before start() succeeded: the state "starting" and nothing else. Throws the back end's error
  // when the status can't be read.
  Status status();
  // Signs the node out (or, when the daemon can't, switches to a new empty profile), then starts
  // it again with the configured name and coordination server and begins an interactive sign-in.
  // The function set by on_sign_in_change() runs first. Throws NodeError, which tells a node that
  // isn't started or stayed signed in from one signed out without a new sign-in.
  void logout();
  // What a change of the node's sign-in ends (the relay's connections, which carry the old
  // sign-in's identities), with why ("logout", "login changed"): called at a logout's start, and
  // when a status read finds the node signed in as another login or signed out by something else
  // than a logout (the tailnet's own tools). None to forget it. Called on the thread that saw it.
  void on_sign_in_change(std::function<void(const char* why)> ends);
  // Closes the node (its listeners included); throws the back end's error.
  void close();
  // The caller's identity, or none (not started, lookup failed, tagged device, no profile, or the
  // node signed out: from a logout's start until it is signed in again, and when a logout began
  // while the node was being asked).
  std::optional<Identity> who_is(const boost::asio::ip::tcp::endpoint& remote);
  Lookup look_up(const boost::asio::ip::tcp::endpoint& remote);
  // The names relayed requests may be addressed to, from the latest status read.
  const HostNames& host_names() const { return host_names_; }
  // The first domain the tailnet issues certificates for, from the latest status read ("" when none).
  std::string cert_domain() const;
  // The node's tailnet addresses, sorted, as the latest status read that found it running showed
  // them (none before the first).
  std::vector<std::string> addresses() const;
  // Whether a caller found by `lookup` may be handed to the server now: the node signed in (in the
  // lookup's era) and running, as status reads found it (see HandoverGate).
  bool may_hand_over(const Lookup& lookup) const { return !lookup.failed && handovers_.open(lookup.era); }

  bool started() const { return started_.load(); }
  const Config& config() const { return config_; }
  Backend& backend() { return *backend_; }

 private:
  Config config_;
  std::unique_ptr<Backend> backend_;
  std::atomic<bool> started_{false};
  HostNames host_names_;
  HandoverGate handovers_;
  std::mutex ends_mutex_;
  std::function<void(const char*)> ends_;
  // The node's sign-in as the latest status read that showed one found it: its login, "" when it
  // needs a login; none before the first such read and from a logout's start (the logout's own end
  // of the sign-in is not a change). A change from a login to anything else begins a new era.
  mutable std::mutex seen_mutex_;
  std::optional<std::string> sign_in_;
  std::string cert_domain_;
  std::vector<std::string> addresses_;
};

// The sign-in a status shows, the rule the server applies to the status lines too: the login, ""
// for a node that needs a login, none when the status doesn't tell (no login yet, a read that
// failed).
std::optional<std::string> sign_in_of(const Status& status);

}  // namespace morvelnet
