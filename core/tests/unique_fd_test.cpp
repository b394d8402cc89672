/*
 * Passes the ends of real pipes between owners and checks, through the kernel or the returned
 * error, when each one is closed.
 */
#include "morvel_core/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using morvel_core::UniqueFd;

// F_GETFD changes nothing and fails with EBADF on a closed descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, EachDescriptorIsClosedOnceByItsLastOwner) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int read_end = p[0], write_end = p[1];
  {
    UniqueFd a(read_end);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), read_end);
    UniqueFd c(write_end);
    c = std::move(b);  // the write end goes here, the read end moves on
    EXPECT_FALSE(is_open(write_end));
    EXPECT_TRUE(is_open(read_end));
    const int kept = c.release();
    EXPECT_FALSE(c);
    // release() gave the descriptor up without closing it; taken back here, it is closed when c
    // leaves the block.
    c.reset(kept);
  }
  EXPECT_FALSE(is_open(read_end));
}

TEST(UniqueFd, CloseReportsAFailureAndLeavesNothingHeld) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd owned(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(owned.close());
  EXPECT_FALSE(owned);
  EXPECT_FALSE(owned.close()) << "closing an empty owner is no failure";
  UniqueFd stale(p[1]);  // already closed behind its back
  // The failed close must still empty the owner, or its destructor would try the same number
  // again.
  EXPECT_EQ(stale.close(), std::error_code(EBADF, std::system_category()));
  EXPECT_FALSE(stale);
}

}  // namespace
