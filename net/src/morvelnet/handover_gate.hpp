#pragma once
// Whether the relay may offer plain-HTTP connections to the server: only while the node is signed
// in and running. A logout closes the gate at its start; it opens again only once a status read
// that neither overlapped a logout nor began before one found the node not running, and a later
// one found it running (the server keeps the same rule and refuses what comes between). Safe to
// call from any thread.

#include <cstdint>
#include <mutex>

namespace morvelnet {

class HandoverGate {
 public:
  // A status read is about to ask the node; its token goes to read_ended().
  std::uint64_t read_begins() const;
  // What the read begun with `token` found (a read that failed counts as not running).
  void read_ended(std::uint64_t token, bool running);
  void logout_begins();
  void logout_ended();

  bool open() const;

 private:
  static constexpr std::uint64_t k_during_logout = UINT64_MAX;

  mutable std::mutex mutex_;
  std::uint64_t logouts_ = 0;  // begun so far
  int running_logouts_ = 0;
  bool open_ = false;
  bool after_logout_ = false;  // a logout began, and no clean read found the node not running since
};

}  // namespace morvelnet
