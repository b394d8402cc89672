#include "morvel_core/scanner.hpp"

#include <gtest/gtest.h>

namespace {

using morvel_core::scanner::is_batch_name;

TEST(IsBatchName, OnlyExactFormattedDates) {
  const struct {
    const char* name;
    const char* format;
    bool expected;
  } cases[] = {
      {"20261019", "%Y%m%d", true},
      {"2026-10-19", "%Y-%m-%d", true},
      {"19102026", "%d%m%Y", true},
      {"2026-Oct-19", "%Y-%b-%d", true},
      {"2026101", "%Y%m%d", false},      // month without its zero, read as 10 and day 1: formats back differently
      {"202611", "%Y%m%d", false},       // one-digit month and day
      {"20261319", "%Y%m%d", false},     // month 13
      {"20260231", "%Y%m%d", false},     // 31 February
      {"20261019 live", "%Y%m%d", false},
      {"2026-oct-19", "%Y-%b-%d", false},  // reads, but formats as Oct
      {"Incoming", "%Y%m%d", false},
      {"", "%Y%m%d", false},
      {"20261019", "%Y%m%d%Q", false},  // a format that can't be applied
      {"20261019", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_batch_name(c.name, c.format), c.expected) << c.name << " / " << c.format;
}

}  // namespace
