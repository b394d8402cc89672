/*
 * Checks that new ids have the form `is_id` accepts, carry the version and variant digits, and do
 * not repeat in a thousand draws.
 */
#include "morvel_core/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ids = morvel_core::ids;

TEST(Ids, NewIdsAreLowerCaseVersion4UuidsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = ids::new_id();
    ASSERT_TRUE(ids::is_id(id)) << id;
    EXPECT_EQ(id[14], '4') << id;                              // version 4
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, IsIdRefusesOtherShapes) {
  // Besides the plainly wrong ones: upper case, the right length without dashes, one digit short,
  // and a last character that is not hexadecimal.
  for (const char* bad : {"", "not-an-id", "0E5B8D2A-1C3F-4B7A-9D2E-5F6A7B8C9D0E",
                          "0e5b8d2a1c3f4b7a9d2e5f6a7b8c9d0e0000", "0e5b8d2a-1c3f-4b7a-9d2e-5f6a7b8c9d0",
                          "0e5b8d2a-1c3f-4b7a-9d2e-5f6a7b8c9d0g"}) {
    EXPECT_FALSE(ids::is_id(bad)) << bad;
  }
  EXPECT_TRUE(ids::is_id("0e5b8d2a-1c3f-4b7a-9d2e-5f6a7b8c9d0e"));
}
