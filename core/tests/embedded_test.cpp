#include <gtest/gtest.h>

#include <string_view>

namespace morvel_core::taxonomy::embedded {
std::string_view hvk_text();
}

TEST(Embedded, StandardTextIsBuiltIn) {
  EXPECT_FALSE(morvel_core::taxonomy::embedded::hvk_text().empty());
}
