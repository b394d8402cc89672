#pragma once
// The tailnet link state kept in the shared state: the helper's latest status, and the running
// helper's standard input with the run it belongs to.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
  // The logouts written to the current run's helper (one being written included). The helper
  // offers a connection only while its node counts as signed in, with the number of logouts it had
  // begun when it looked the caller up: an offer with another number was made before the helper
  // read the latest logout, and is refused.
  std::uint64_t logouts = 0;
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
    if (run == generation) ++logouts;
  }
  // The logout reached run `run`'s helper: what it handed over closes, as at the end of the run.
  // One that didn't reach it leaves the run as it was.
  void logged_out(std::uint64_t run, bool written) {
    if (run != generation) return;
    if (!written) {
      --logouts;
    } else if (run_ended) {
      run_ended->set();
      run_ended = std::make_shared<async::Flag>();
    }
  }
  // Whether an offer made with `helper_logouts` came after the helper read every logout sent.
  bool takes_handover(std::uint64_t helper_logouts) const { return helper_logouts == logouts; }

  // Puts back a handle that a logout took from run `run`: only into that run's empty slot, so that a
  // newer run's input is never replaced or closed, and never at shutdown (the helper must see the end
  // of its input). Otherwise the handle is closed here.
  void put_back(std::uint64_t run, morvel_core::UniqueFd taken, bool shutting_down) {
    if (run == generation && !input && !shutting_down) input = std::move(taken);
  }
};

}  // namespace morvel::net
