/*
 * Turns status reads and logouts that may overlap into one answer under one mutex: whether the
 * node counts as signed in. A reader takes a token from read_begins() and hands it to
 * read_ended(), where it can move the phase only if the era is unchanged and no logout runs. A
 * lookup keeps the era from signed_in() and later checks it with still() or open().
 */
#include "morvelnet/handover_gate.hpp"

namespace morvelnet {

std::uint64_t HandoverGate::read_begins() const {
  const std::lock_guard lock(mutex_);
  return running_logouts_ > 0 ? k_during_logout : era_;
}

bool HandoverGate::read_ended(std::uint64_t token, bool running, const std::string& login) {
  const std::lock_guard lock(mutex_);
  // A read that a logout overlapped may tell the node's state from before it.
  const bool clean = token == era_ && running_logouts_ == 0;
  if (!running) {
    // Even a read that isn't clean closes open() here, while an unclean "running" changes nothing.
    running_ = false;
    if (clean && phase_ == Phase::logging_out) phase_ = Phase::signed_out;
  } else if (clean) {
    // Begun after every logout ended: the node was signed in again since.
    phase_ = Phase::signed_in;
    running_ = true;
    login_ = login;
  }
  return clean;
}

void HandoverGate::logout_begins() {
  const std::lock_guard lock(mutex_);
  // Only the first of overlapping logouts saves the phase, since a second would save logging_out.
  if (running_logouts_++ == 0) resume_ = phase_;
  ++era_;
  ++logouts_;
  phase_ = Phase::logging_out;
  running_ = false;
}

void HandoverGate::sign_in_changed() {
  const std::lock_guard lock(mutex_);
  ++era_;
}

void HandoverGate::needs_login() {
  const std::lock_guard lock(mutex_);
  if (running_logouts_ == 0) phase_ = Phase::signed_out;
}

void HandoverGate::logout_ended(bool signed_out) {
  const std::lock_guard lock(mutex_);
  // Once one of several overlapping logouts has signed the node out, the failure of another can't
  // bring signed_in back.
  if (signed_out) resume_ = Phase::logging_out;
  if (--running_logouts_ == 0 && phase_ == Phase::logging_out) phase_ = resume_;
}

std::optional<SignedIn> HandoverGate::signed_in() const {
  const std::lock_guard lock(mutex_);
  if (phase_ != Phase::signed_in) return std::nullopt;
  return SignedIn{era_, logouts_, login_};
}

bool HandoverGate::still(std::uint64_t era) const {
  const std::lock_guard lock(mutex_);
  return phase_ == Phase::signed_in && era_ == era;
}

bool HandoverGate::open(std::uint64_t era) const {
  const std::lock_guard lock(mutex_);
  return phase_ == Phase::signed_in && running_ && era_ == era;
}

}  // namespace morvelnet
