/*
 * Answers the node's calls from fields that a test fills in, so the code above it can be driven
 * into each answer or failure. Calls with a scripted error go through one helper, which runs the
 * hook, records the call and then throws if that error is set. Listening and certificates have no
 * script and fail each time.
 */
#pragma once
// A back end whose answers a test sets, recording each call.

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvelnet/backend.hpp"

namespace morvelnet::test {

class ScriptedBackend final : public Backend {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> start_error, status_error, who_is_error, logout_error, profile_error, prefs_error,
      login_error;
  NodeStatus status_answer;
  WhoIs who_is_answer;
  // Called with each call's name as it is made (outside the lock): a test's way into the middle of
  // a call.
  std::function<void(const std::string&)> on_call;

  void start() override { step("start", start_error); }
  NodeStatus status() override {
    step("status", status_error);
    return status_answer;
  }
  WhoIs who_is(const boost::asio::ip::tcp::endpoint& remote) override {
    step("whois " + remote.address().to_string() + ":" + std::to_string(remote.port()), who_is_error);
    return who_is_answer;
  }
  void logout() override { step("logout", logout_error); }
  void new_profile() override { step("profile", profile_error); }
  void start_with_prefs(const Prefs& p) override {
    // Hostname "a", want_running true and an empty control_url are recorded as "prefs a true ",
    // with the space at the end.
    step("prefs " + p.hostname + (p.want_running ? " true " : " false ") + p.control_url, prefs_error);
  }
  void login_interactive() override { step("login", login_error); }
  std::vector<boost::asio::ip::tcp::acceptor> listen(const boost::asio::any_io_executor&, std::uint16_t) override {
    throw std::runtime_error("no listening here");
  }
  TlsPair certificate(const std::string&) override { throw std::runtime_error("no certificate"); }
  void close() override { step("close", std::nullopt); }

 private:
  void step(std::string call, const std::optional<std::string>& error) {
    // The hook runs before the lock because the mutex isn't recursive: a hook that calls back into
    // this object would otherwise lock it twice.
    if (on_call) on_call(call);
    const std::lock_guard lock(mutex_);
    // Recorded before the throw, so a failing call shows in the list too. Status reads are left
    // out, but the hook still sees them.
    if (call != "status") calls.push_back(std::move(call));
    if (error) throw std::runtime_error(*error);
  }
  std::mutex mutex_;
};

}  // namespace morvelnet::test
