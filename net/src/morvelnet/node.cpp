/*
 * Turns the back end's answers into status values and caller identities, and tracks the node's
 * sign-in across threads. A status read refreshes the host names, certificate domain, addresses
 * and last seen sign-in; a logout clears that sign-in, then takes the back end through sign-out,
 * restart and a new sign-in. Both report to the handover gate, whose era lets a caller lookup
 * notice that the sign-in changed while it waited. The two mutexes here are taken one after the
 * other, not nested.
 */
#include "morvelnet/node.hpp"

#include <algorithm>

#include <cstdlib>
#include <exception>

#include <boost/asio/ip/address.hpp>

namespace morvelnet {
namespace {

// A value not named here, an empty one included, counts as starting.
std::string state_of(const std::string& backend_state) {
  if (backend_state == "Running") return "running";
  if (backend_state == "Stopped") return "stopped";
  if (backend_state == "NeedsLogin" || backend_state == "NeedsMachineAuth") return "needs-login";
  return "starting";
}

// The last IPv4 address of the list, dotted decimal; IPv6 addresses are never used.
std::string last_ipv4(const std::vector<std::string>& addresses) {
  std::string found;
  for (const auto& text : addresses) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(text, ec);
    // Text that doesn't parse is skipped and a later match replaces an earlier one: IPv4 A, IPv6
    // B, IPv4 C gives C.
    if (!ec && address.is_v4()) found = address.to_v4().to_string();
  }
  return found;
}

}  // namespace

Status map_status(const NodeStatus& node) {
  Status s;
  s.state = state_of(node.backend_state);
  s.auth_url = node.auth_url;
  if (node.self) {
    s.name = node.self->dns_name;
    // The DNS name may come fully qualified: "pc.example." becomes "pc.example".
    if (s.name.ends_with('.')) s.name.pop_back();
    s.ip = last_ipv4(node.self->addresses);
    if (const auto user = node.users.find(node.self->user_id); user != node.users.end()) s.login = user->second.login;
  }
  s.https = !node.cert_domains.empty();
  return s;
}

std::optional<std::string> sign_in_of(const Status& status) {
  // Tested before the login, so a node that needs a login counts as signed out even if its status
  // still names a user.
  if (status.state == "needs-login") return std::string();
  if (status.login.empty()) return std::nullopt;
  return status.login;
}

std::optional<Identity> identity_of(const WhoIs& who) {
  // Tags win over a profile: a tagged device gets no identity even when a profile comes with it.
  if (!who.tags.empty() || !who.profile) return std::nullopt;
  return Identity{who.profile->login, who.profile->display_name, who.profile->pic};
}

Node::Node(Config config, std::unique_ptr<Backend> backend) : config_(std::move(config)), backend_(std::move(backend)) {
  ::setenv("TS_NO_LOGS_NO_SUPPORT", "true", 1);
}

void Node::start() {
  backend_->start();
  // Set only once the back end has started; if that throws, status, lookups and logouts go on
  // treating the node as not started.
  started_ = true;
}

Status Node::status() {
  if (!started_) return Status{"starting", "", "", "", "", false};
  // Taken before the back end is asked, so that the gate can tell whether a logout overlapped this
  // read.
  const std::uint64_t read = handovers_.read_begins();
  NodeStatus node;
  try {
    node = backend_->status();
  } catch (...) {
    handovers_.read_ended(read, false);
    throw;
  }
  host_names_.update(node);
  Status status = map_status(node);
  const bool clean = handovers_.read_ended(read, status.state == "running", status.login);
  bool changed = false;
  {
    const std::lock_guard lock(seen_mutex_);
    cert_domain_ = node.cert_domains.empty() ? std::string() : node.cert_domains.front();
    // Otherwise the addresses of the last running read stay in place.
    if (status.state == "running" && node.self && !node.self->addresses.empty()) {
      addresses_ = node.self->addresses;
      std::sort(addresses_.begin(), addresses_.end());
    }
    // (A read that a logout overlapped may show the sign-in from before it.)
    if (auto now = sign_in_of(status); now && clean) {
      // Only leaving a known login is a change: "ann" to "bob" or "ann" to "" counts, while "" to
      // "ann", or none to "ann", doesn't.
      changed = sign_in_ && !sign_in_->empty() && *sign_in_ != *now;
      sign_in_ = std::move(now);
    }
  }
  if (clean && status.state == "needs-login") handovers_.needs_login();
  if (changed) {
    // Signed in as another login, or signed out, by something else than our logout: what was
    // looked up or handed over before carries the old login.
    handovers_.sign_in_changed();
    const std::lock_guard lock(ends_mutex_);
    if (ends_) ends_("login changed");
  }
  return status;
}

std::string Node::cert_domain() const {
  const std::lock_guard lock(seen_mutex_);
  return cert_domain_;
}

std::vector<std::string> Node::addresses() const {
  const std::lock_guard lock(seen_mutex_);
  return addresses_;
}

void Node::logout() {
  // Counted even when it can't be done: the server counts every logout it sends.
  handovers_.logout_begins();
  // Reports the logout's end to the gate on every way out, thrown errors included.
  struct Ends {
    HandoverGate& gate;
    bool signed_out = false;
    ~Ends() { gate.logout_ended(signed_out); }
  } ends{handovers_};
  {
    const std::lock_guard lock(seen_mutex_);
    sign_in_.reset();
  }
  constexpr const char* k_not_out = "Couldn't sign this computer out of the tailnet: ";
  if (!started_) throw NodeError(std::string(k_not_out) + "Tailscale hasn't started yet.", "not started");
  {
    const std::lock_guard lock(ends_mutex_);
    // Runs before the back end is asked, so what it ends stays ended even if the sign-out is then
    // refused.
    if (ends_) ends_("logout");
  }
  try {
    backend_->logout();
  } catch (const std::exception&) {
    // The daemon could not sign out: switch to a new, empty profile instead.
    try {
      backend_->new_profile();
    } catch (const std::exception& e) {
      throw NodeError(std::string(k_not_out) + "Tailscale refused. Try again, or sign out in Tailscale itself.",
                      std::string("logout: ") + e.what());
    }
  }
  // Set before the restart, because a failure in the steps below still leaves the node signed out.
  ends.signed_out = true;
  try {
    backend_->start_with_prefs(Prefs{config_.hostname, true, config_.control_url});
  } catch (const std::exception& e) {
    throw NodeError("Signed this computer out of the tailnet, but Tailscale couldn't start again for a new sign-in.",
                    e.what());
  }
  try {
    backend_->login_interactive();
  } catch (const std::exception& e) {
    throw NodeError("Signed this computer out of the tailnet, but couldn't begin a new sign-in.", e.what());
  }
}

void Node::on_sign_in_change(std::function<void(const char*)> ends) {
  // The function is called with this mutex held, so once this returns the old one is neither
  // running nor called again. For the same reason it must not call back into here.
  const std::lock_guard lock(ends_mutex_);
  ends_ = std::move(ends);
}

void Node::close() { backend_->close(); }

std::optional<Identity> Node::who_is(const boost::asio::ip::tcp::endpoint& remote) { return look_up(remote).identity; }

Lookup Node::look_up(const boost::asio::ip::tcp::endpoint& remote) {
  Lookup failed;
  failed.failed = true;
  if (!started_) return failed;
  // The era is noted before the question goes out and compared once the answer is in.
  auto signed_in = handovers_.signed_in();
  if (!signed_in) return failed;
  try {
    auto identity = identity_of(backend_->who_is(remote));
    // An answer that a logout overtook may name the old sign-in's user.
    if (!handovers_.still(signed_in->era)) return failed;
    // No identity with failed false is a real answer, such as for a tagged device, unlike the
    // failures around it.
    return {std::move(identity), false, signed_in->era, signed_in->logouts, std::move(signed_in->login)};
  } catch (const std::exception&) {
    return failed;
  }
}

}  // namespace morvelnet
