#pragma once
// Calendar dates and a strftime-style formatter and parser for date-only formats (batch folder
// names such as 20261016). Unlike the C library, unknown or unfinished specifiers and specifiers
// that need a time of day or a time zone are refused, and dates that do not exist never parse.
//
// Specifiers: %Y (year, at least 4 digits), %C (century), %y (year in century), %m, %d, %e (day,
// space-padded), %j (day of year), %b %h %B (month names), %a %A (weekday names), %u (1-7, Monday 1),
// %w (0-6, Sunday 0), %F (%Y-%m-%d), %D and %x (%m/%d/%y), %% %n %t. A numeric specifier takes the
// flags "-" (no padding), "_" (space padding) and "0" (zero padding), as in %-d.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvel_core::dates {

struct Date {
  int year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  friend bool operator==(const Date&, const Date&) = default;
};

// A format that cannot be applied to a date; what() names the specifier.
class DateFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the date exists in the proleptic Gregorian calendar.
bool is_valid(const Date& d);
// Today's date in the local time zone.
Date today_local();

// Formats a valid date; throws DateFormatError for a format it refuses and std::invalid_argument
// for a date that does not exist.
std::string format(const Date& d, std::string_view format);

// Reads the whole text as a date under the format; none when it doesn't read, names no complete
// date (year with month and day, or year with day of year), contradicts itself or names a date
// that does not exist, and for a format that format() refuses. Never throws.
std::optional<Date> parse(std::string_view text, std::string_view format);

}  // namespace morvel_core::dates
