#pragma once
// The oldest pending callback of a hand-driven port, taken off its queue.

#include <gtest/gtest.h>

#include <utility>

namespace tavernel_test {

template <typename Q>
auto takeFront(Q& q) {
  EXPECT_FALSE(q.empty());
  auto f = std::move(q.front());
  q.pop_front();
  return f;
}

}  // namespace tavernel_test
