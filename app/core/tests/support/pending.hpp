#pragma once
// The oldest pending callback of a hand-driven port, taken off its queue.

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace tavernel_test {

// An empty queue ends the test with a failure (the exception is reported by the test's runner)
// rather than calling what isn't there.
template <typename Q>
auto takeFront(Q& q) {
  if (q.empty()) throw std::logic_error("no call is pending on this port");
  auto f = std::move(q.front());
  q.pop_front();
  return f;
}

}  // namespace tavernel_test
