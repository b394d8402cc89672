#include "morvelnet/handover_gate.hpp"

namespace morvelnet {

std::uint64_t HandoverGate::read_begins() const {
  const std::lock_guard lock(mutex_);
  return running_logouts_ > 0 ? k_during_logout : logouts_;
}

void HandoverGate::read_ended(std::uint64_t token, bool running) {
  const std::lock_guard lock(mutex_);
  // A read that a logout overlapped may tell the node's state from before it.
  const bool clean = token == logouts_ && running_logouts_ == 0;
  if (!running) {
    open_ = false;
    if (clean) after_logout_ = false;
  } else if (clean && !after_logout_) {
    open_ = true;
  }
}

void HandoverGate::logout_begins() {
  const std::lock_guard lock(mutex_);
  ++logouts_;
  ++running_logouts_;
  open_ = false;
  after_logout_ = true;
}

void HandoverGate::logout_ended() {
  const std::lock_guard lock(mutex_);
  --running_logouts_;
}

bool HandoverGate::open() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace morvelnet
