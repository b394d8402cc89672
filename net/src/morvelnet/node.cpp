#include "morvelnet/node.hpp"

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

namespace morvelnet {
namespace {

std::string error_text(const std::exception& e) { return e.what(); }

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
    if (!ec && address.is_v4()) found = address.to_v4().to_string();
  }
  return found;
}

}  // namespace

Status map_status(const NodeStatus& node) {
  morvelnet::Status s;
  s.State = state_of(node.backend_state);
  s.AuthURL = node.auth_url;
  if (node.self) {
    s.Name = node.self->dns_name;
    if (s.Name.ends_with('.')) s.Name.pop_back();
    s.IP = last_ipv4(node.self->addresses);
    if (const auto user = node.users.find(node.self->user_id); user != node.users.end()) s.Login = user->second.login;
  }
  s.HTTPS = !node.cert_domains.empty();
  return s;
}

std::optional<Identity> identity_of(const morvelnet::WhoIs& who) {
  if (!who.tags.empty() || !who.profile) return std::nullopt;
  return Identity{who.profile->login, who.profile->display_name, who.profile->pic};
}

Node::Node(Config config, std::unique_ptr<Backend> backend) : config_(std::move(config)), backend_(std::move(backend)) {}

Error Node::Start() {
  no_daemon_ = false;
  try {
    backend_->start();
  } catch (const NoDaemon& e) {
    no_daemon_ = true;
    return error_text(e);
  } catch (const std::exception& e) {
    return error_text(e);
  }
  started_ = true;
  return std::nullopt;
}

StatusResult Node::Status() {
  if (!started_) return {morvelnet::Status{"starting", "", "", "", "", false}, std::nullopt};
  try {
    const NodeStatus node = backend_->status();
    host_names_.update(node);
    return {map_status(node), std::nullopt};
  } catch (const std::exception& e) {
    return {morvelnet::Status{}, error_text(e)};
  }
}

Error Node::Logout() {
  if (!started_) return std::string("not started");
  try {
    backend_->logout();
  } catch (const std::exception&) {
    // The daemon could not sign out: switch to a new, empty profile instead.
    try {
      backend_->new_profile();
    } catch (const std::exception& e) {
      return "logout: " + error_text(e);
    }
  }
  try {
    backend_->start_with_prefs(Prefs{config_.Hostname, true, config_.ControlURL});
    backend_->login_interactive();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return std::nullopt;
}

Error Node::Close() {
  try {
    backend_->close();
  } catch (const std::exception& e) {
    return error_text(e);
  }
  return std::nullopt;
}

std::optional<Identity> Node::WhoIs(const boost::asio::ip::tcp::endpoint& remote) { return LookUp(remote).identity; }

Lookup Node::LookUp(const boost::asio::ip::tcp::endpoint& remote) {
  if (!started_) return {std::nullopt, true};
  try {
    return {identity_of(backend_->who_is(remote)), false};
  } catch (const std::exception&) {
    return {std::nullopt, true};
  }
}

std::unique_ptr<Node> New(Config config, std::unique_ptr<Backend> backend) {
  ::setenv("TS_NO_LOGS_NO_SUPPORT", "true", 1);
  return std::make_unique<Node>(std::move(config), std::move(backend));
}

}  // namespace morvelnet
