#pragma once
// Waiting in a test for something to happen: the condition is polled until it holds or the cap
// runs out, so a slow machine makes a test slower, never wrong.

#include <chrono>
#include <thread>

namespace morvel_test {

// True once `condition()` holds, polled every `pace` for up to `cap`; false when it never did.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds cap = std::chrono::seconds(30),
                std::chrono::milliseconds pace = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + cap;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pace);
  }
}

}  // namespace morvel_test
