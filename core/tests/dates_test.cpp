/*
 * Checks that dates are written and read by strftime-style formats, with a few formats refused on
 * purpose. Formatting is compared with fixed texts and with the C library; parsing is compared
 * with fixed results, and then both are joined in a round trip over whole years. Formatting throws
 * on a bad format or an impossible date, whereas parsing answers both with an empty optional.
 */
#include "morvel_core/dates.hpp"

#include <ctime>

#include <gtest/gtest.h>

namespace {

using morvel_core::dates::Date;
using morvel_core::dates::DateFormatError;
namespace dates = morvel_core::dates;

TEST(DatesFormat, Specifiers) {
  const Date d{2026, 10, 16};  // a Friday, day 289
  const struct {
    const char* format;
    const char* expected;
  } cases[] = {
      {"%Y%m%d", "20261016"},       {"%Y-%m-%d", "2026-10-16"}, {"%d%m%Y", "16102026"}, {"%F", "2026-10-16"},
      {"%D", "10/16/26"},           {"%x", "10/16/26"},         {"%C%y", "2026"},       {"%j", "289"},
      {"%b %h %B", "Oct Oct October"}, {"%a %A", "Fri Friday"}, {"%u %w", "5 5"},       {"%%%n%t", "%\n\t"},
      {"batch %Y", "batch 2026"},
  };
  // Two results are easy to misread: %C%y joins century 20 and year 26 into 2026, and day 289 is
  // the 273 days up to the end of September plus 16.
  for (const auto& c : cases) EXPECT_EQ(dates::format(d, c.format), c.expected) << c.format;
}

TEST(DatesFormat, AgreesWithTheCLibraryOnValidDates) {
  const char* format = "%Y %m %d %e %j %a %A %b %h %B %u %w %C %y %F %D %x %% %-d %_m %0e";
  // Steps of seven years still reach leap years, such as 1928 and 2012, as well as 1900, which
  // isn't one.
  for (int year = 1900; year <= 2100; year += 7) {
    for (unsigned month = 1; month <= 12; ++month) {
      for (unsigned day = 1; day <= 31; day += 3) {
        const Date d{year, month, day};
        // The days run 1, 4, 7 up to 28 and 31, so what gets skipped is the 31st of the shorter
        // months.
        if (!dates::is_valid(d)) continue;
        std::tm tm{};
        // struct tm counts years from 1900 and months from 0.
        tm.tm_year = year - 1900;
        tm.tm_mon = static_cast<int>(month) - 1;
        tm.tm_mday = static_cast<int>(day);
        tm.tm_hour = 12;
        ::timegm(&tm);  // fills in the weekday and the day of the year
        char buf[256];
        // strftime returns 0 when the text doesn't fit, and the buffer's contents are then
        // undefined, so this must hold before the comparison.
        ASSERT_GT(std::strftime(buf, sizeof buf, format, &tm), 0u);
        ASSERT_EQ(dates::format(d, format), buf);
      }
    }
  }
}

TEST(DatesFormat, PaddingFlags) {
  const Date d{2026, 3, 5};  // a Thursday
  // %e pads with a space by default, and the flags override the padding: - drops it, _ uses spaces
  // and 0 uses zeros.
  EXPECT_EQ(dates::format(d, "%d %-d %_d %e %0e"), "05 5  5  5 05");
  EXPECT_EQ(dates::format(d, "%-m/%-d/%Y"), "3/5/2026");
  EXPECT_EQ(dates::format(Date{987, 1, 1}, "%Y"), "0987");
  // Sunday is the one day on which %u and %w differ, 7 against 0.
  EXPECT_EQ(dates::format(Date{2026, 1, 4}, "%u %w %a"), "7 0 Sun");
}

TEST(DatesFormat, RefusesWhatNoDateFillsIn) {
  const Date d{2026, 10, 16};
  // One unusable specifier refuses the whole format, even when the rest of it names a full date,
  // as in %Y%m%d-%H.
  for (const char* format : {"%Q", "%Y%", "%Y%-", "%H", "%Y%m%d-%H", "%M", "%S", "%T", "%c", "%s", "%p", "%z", "%Z",
                             "%:z", "%U", "%V", "%G", "%Ey", "%Od"})
    EXPECT_THROW(dates::format(d, format), DateFormatError) << format;
  EXPECT_THROW(dates::format(Date{2026, 2, 31}, "%Y"), std::invalid_argument);
}

TEST(DatesParse, ReadsAndRefuses) {
  const struct {
    const char* text;
    const char* format;
    std::optional<Date> expected;
  } cases[] = {
      {"20261016", "%Y%m%d", Date{2026, 10, 16}},
      {"2026-10-16", "%F", Date{2026, 10, 16}},
      {"16102026", "%d%m%Y", Date{2026, 10, 16}},
      {"2024-366", "%Y-%j", Date{2024, 12, 31}},
      {"Fri 16 october 2026", "%a %d %B %Y", Date{2026, 10, 16}},
      {"10/16/26", "%D", Date{2026, 10, 16}},
      {"10/16/70", "%D", Date{1970, 10, 16}},
      {" 5.3.2026", "%e.%-m.%Y", Date{2026, 3, 5}},
      {"20260229", "%Y%m%d", std::nullopt},         // 2026 is not a leap year
      {"20240229", "%Y%m%d", Date{2024, 2, 29}},
      {"20260231", "%Y%m%d", std::nullopt},         // does not exist (the C library takes it)
      {"20261301", "%Y%m%d", std::nullopt},         // month 13
      {"20261000", "%Y%m%d", std::nullopt},         // day 0
      {"2026101", "%Y%m%d", Date{2026, 10, 1}},     // reads; only formatting again tells it apart
      {"202610", "%Y%m%d", std::nullopt},           // too short
      {"20261016 x", "%Y%m%d", std::nullopt},       // trailing text
      {"2026", "%Y", std::nullopt},                 // no complete date
      {"2026-10", "%Y-%m", std::nullopt},
      {"Thu 16 Oct 2026", "%a %d %b %Y", std::nullopt},  // wrong weekday
      {"20261016", "%Y%m%d%H", std::nullopt},            // refused format
      {"2025-366", "%Y-%j", std::nullopt},
      {"2026-10-16 2026-10-17", "%F %F", std::nullopt},  // contradicting fields
  };
  // A two-digit year picks its century: 26 reads as 2026 but 70 as 1970. Fields that overlap, such
  // as a weekday beside a full date, must agree or nothing is returned.
  for (const auto& c : cases) EXPECT_EQ(dates::parse(c.text, c.format), c.expected) << c.text << " / " << c.format;
}

TEST(DatesParse, RoundTripsEveryDayOfSomeYears) {
  for (const int year : {1900, 2000, 2024, 2026}) {
    for (Date d{year, 1, 1}; d.year == year;) {
      for (const char* format : {"%Y%m%d", "%d-%m-%Y", "%Y %j", "%A %e %B %Y"}) {
        const auto text = dates::format(d, format);
        ASSERT_EQ(dates::parse(text, format), d) << text;
      }
      d.day += 1;
      // Past the end of a month this moves to the first of the next: 29 February 2026 isn't valid,
      // so 1 March follows the 28th. After December the year changes, which ends the loop.
      if (!dates::is_valid(d)) d = d.month == 12 ? Date{year + 1, 1, 1} : Date{year, d.month + 1, 1};
    }
  }
}

}  // namespace
