#pragma once
// The tailnet link state kept in the shared state: the helper's latest status, and the running
// helper's standard input with the run it belongs to.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/flag.hpp"
#include "morvel_core/unique_fd.hpp"

namespace morvel::net {

// state: "running", "stopped", "needs-login", "starting", "unavailable"; empty before the first report.
struct NetStatus {
  std::string state;
  std::optional<std::string> auth_url;
  std::optional<std::string> name;
  std::optional<std::string> ip;
  std::optional<std::string> login;
  bool https = false;
  std::optional<std::string> error;
  bool operator==(const NetStatus&) const = default;
};

struct Net {
  NetStatus status;
  // The writing end of the running helper's standard input (empty while none is stored, or while a
  // logout is writing to it).
  morvel_core::UniqueFd input;
  // Counts helper runs; `input` belongs to run `generation`.
  std::uint64_t generation = 0;
  // The current run's relay secret (hex), which the helper puts on every relayed request; empty
  // while no helper runs.
  std::string secret;
  // Set when the current run ends (with its secret), or at a logout: what it handed over to the
  // server closes then.
  std::shared_ptr<async::Flag> run_ended;
  // The logouts written to the current run's helper (one being written included). The helper puts
  // on each connection it offers, and each request it relays, the logouts it had read when it
  // looked the caller up: with another number the caller's identity may be the sign-in's that the
  // latest logout ended, and is not believed.
  std::uint64_t logouts = 0;
  // The node's sign-in as the latest status line that showed one said it: its login, "" when it
  // needs a login; none at the run's start and from a logout on (the logout's own end of the
  // sign-in is no change). The helper keeps the same from its status reads.
  std::optional<std::string> sign_in;
  std::optional<std::string> sign_in_before_logout;  // put back when the logout didn't reach the helper
  // The error of the helper's latest status line (why it can't reach its daemon, why nothing
  // listens), kept after it exits; none once a line without one came.
  std::optional<std::string> helper_error;
  // The run whose status line set `helper_error`: a run that ends without a line of its own must
  // not be explained by an earlier run's words.
  std::uint64_t error_run = 0;
  // The helper's error last logged at WARN (empty once a line without one came): each problem it
  // reports is said once, however often the helper repeats it.
  std::string logged_error;

  // A logout is about to be written to run `run`: offers made before its helper reads it are
  // refused from now on.
  void logout_begins(std::uint64_t run) {
    if (run != generation) return;
    ++logouts;
    sign_in_before_logout = std::exchange(sign_in, std::nullopt);
  }
  // The logout reached run `run`'s helper: what it handed over closes, as at the end of the run.
  // One that didn't reach it leaves the run as it was.
  void logged_out(std::uint64_t run, bool written) {
    if (run != generation) return;
    if (!written) {
      --logouts;
      if (!sign_in) sign_in = sign_in_before_logout;
    } else {
      end_handovers();
    }
  }
  // A status line of the current run: when it shows the node signed in as another login, or signed
  // out, by anything but a logout (the tailnet's own tools), what the run handed over carries the
  // old login and closes. (Offers looked up before are refused by their login: see takes_handover.)
  void sign_in_seen(const NetStatus& line) {
    std::optional<std::string> now;
    if (line.state == "needs-login") {
      now = std::string();
    } else if (line.login && !line.login->empty()) {
      now = *line.login;
    }
    if (!now) return;
    if (sign_in && !sign_in->empty() && *sign_in != *now) end_handovers();
    sign_in = std::move(now);
  }
  void end_handovers() {
    if (!run_ended) return;
    run_ended->set();
    run_ended = std::make_shared<async::Flag>();
  }
  // Whether an identity the helper looked up after reading `helper_logouts` logouts may be
  // believed: none was written since.
  bool believes(std::uint64_t helper_logouts) const { return helper_logouts == logouts; }
  // Why an offer the helper made after reading `helper_logouts` logouts, with its node signed in as
  // `signed_in_as`, is refused; none when it is taken: the helper had read every logout written,
  // and the latest status line shows the node running with that login. (Both sides know the
  // logouts exactly; the login the server knows is at most one status line behind the helper's, so
  // the two never disagree for longer than that.)
  std::optional<const char*> refuses_handover(std::uint64_t helper_logouts, std::string_view signed_in_as) const {
    if (!believes(helper_logouts)) return "the helper offered it before it read the latest logout";
    if (status.state != "running" || status.login.value_or("") != signed_in_as) {
      return "the helper's node isn't running with the login the latest status line shows";
    }
    return std::nullopt;
  }

  // Puts back a handle that a logout took from run `run`: only into that run's empty slot, so that a
  // newer run's input is never replaced or closed, and never at shutdown (the helper must see the end
  // of its input). Otherwise the handle is closed here.
  void put_back(std::uint64_t run, morvel_core::UniqueFd taken, bool shutting_down) {
    if (run == generation && !input && !shutting_down) input = std::move(taken);
  }
};

}  // namespace morvel::net
