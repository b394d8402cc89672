#pragma once
// The stand-in node for tests: everything it reports comes from a scenario file named by
// MORVEL_NET_SCENARIO, re-read at each status poll, and every call it gets is appended to the
// scenario's journal. Its tailnet ports are loopback ports; who a caller is depends on the loopback
// address it connects from (127.0.0.2 a user, 127.0.0.3 a tagged device unless the scenario says
// otherwise). The format is described in the README ("The stand-in helper").

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "morvelnet/backend.hpp"

namespace morvelnet::fake {

inline constexpr const char* k_scenario_env = "MORVEL_NET_SCENARIO";

class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(std::filesystem::path scenario);

  void start() override;
  bool daemon_may_be_there() override;
  NodeStatus status() override;
  WhoIs who_is(const boost::asio::ip::tcp::endpoint& remote) override;
  bool quick_who_is() const override { return true; }
  void logout() override;
  void new_profile() override;
  void start_with_prefs(const Prefs& prefs) override;
  void login_interactive() override;
  std::vector<boost::asio::ip::tcp::acceptor> listen(const boost::asio::any_io_executor& ex,
                                                     std::uint16_t port) override;
  TlsPair certificate(const std::string& domain) override;
  void close() override;

 private:
  // Reads the scenario again; throws when it cannot be read or is not a JSON object.
  void reload();
  void note(const std::string& entry);
  // The local-API outcome of a call: throws unless the scenario's status for it is the expected one.
  void outcome(const char* key, const char* method, const char* path, int expected);
  // A logout or a new profile: on success the node reports the after-logout status.
  void sign_out(const char* key, const char* method, const char* path, int expected);

  std::filesystem::path path_;
  std::mutex mutex_;
  nlohmann::json scenario_;
  std::string text_;               // the scenario as last read
  std::string logged_out_text_;    // the scenario's text when a logout succeeded ("" when none)
  bool signed_out_ = false;        // a logout succeeded and the scenario has not changed since
  bool sign_in_started_ = false;   // an interactive sign-in began after that logout
  std::map<std::uint16_t, std::uint16_t> ports_;  // a tailnet port's local port on 127.0.0.1
};

}  // namespace morvelnet::fake
