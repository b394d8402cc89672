#pragma once
// Whether the node counts as signed in, as its status reads and its logouts show it, and so whether
// the relay may trust who-is answers and offer plain-HTTP connections to the server. Safe to call
// from any thread.
//
// A logout signs the node out at its start. It counts as signed in again only once a status read
// that neither overlapped a logout nor began before one found it running (a failed read counts as
// not running); or at once when the logout failed before the node was signed out (it is signed in
// as before). Each logout, and each change of the node's login that a status read found, begins a
// new era: what was looked up in an earlier one is not trusted. Connections are offered while the
// node counts as signed in and the latest read found it running, in the era their caller was looked
// up in. An offer carries what the server can check against what it knows itself: the logouts begun
// (the server counts those it wrote) and the node's login as the read that found it signed in saw it
// (the server compares it with the latest status line, which that read, or a later one, printed).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace morvelnet {

// The node signed in, as a lookup finds it.
struct SignedIn {
  std::uint64_t era = 0;
  std::uint64_t logouts = 0;  // logouts begun
  std::string login;          // the node's login as the latest clean running read found it
};

class HandoverGate {
 public:
  // A status read is about to ask the node; its token goes to read_ended().
  std::uint64_t read_begins() const;
  // What the read begun with `token` found (a read that failed counts as not running), with the
  // node's login. True when no logout overlapped the read and no era began since it began: it
  // tells the node's state now.
  bool read_ended(std::uint64_t token, bool running, const std::string& login = {});
  void logout_begins();
  // A status read found the node signed in as another login, or signed out by something else than
  // a logout: a new era (the server counts the same change from the status lines).
  void sign_in_changed();
  // A status read that no logout overlapped found the node needing a login (whatever signed it
  // out): not signed in until a read finds it running again.
  void needs_login();
  // `signed_out`: whether the logout got as far as signing the node out.
  void logout_ended(bool signed_out);

  // The current era and what goes with it while the node counts as signed in; none from a logout's
  // start until it is signed in again.
  std::optional<SignedIn> signed_in() const;
  // Whether the node still counts as signed in, in `era`.
  bool still(std::uint64_t era) const;
  // Whether a caller looked up in `era` may be offered to the server now.
  bool open(std::uint64_t era) const;

 private:
  enum class Phase {
    signed_in,
    logging_out,  // a logout began; no clean read found the node not running since
    signed_out,   // a clean read found it not running after the logout; a running one is awaited
  };
  static constexpr std::uint64_t k_during_logout = UINT64_MAX;

  mutable std::mutex mutex_;
  std::uint64_t era_ = 0;      // logouts begun and login changes seen so far
  std::uint64_t logouts_ = 0;  // logouts begun so far
  std::string login_;
  int running_logouts_ = 0;
  Phase phase_ = Phase::signed_in;
  Phase resume_ = Phase::signed_in;  // where a logout that fails before signing out goes back to
  bool running_ = false;  // the latest status read found the node running
};

}  // namespace morvelnet
