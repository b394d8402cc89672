/*
 * Writes dates as text and reads them back by percent patterns in the style of strftime, limited
 * to calendar fields. Both directions go through walk, which splits the pattern: format appends
 * output for each piece, while parse consumes matching input and collects values in Fields. Once
 * the whole text is used up, resolve combines those values into one date or rejects them. Weekdays
 * and days of the year come from a count of days since 1970-01-01.
 */
#include "morvel_core/dates.hpp"

#include <array>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace morvel_core::dates {
namespace {

constexpr std::array<std::string_view, 12> k_months = {"January", "February", "March",     "April",   "May",      "June",
                                                       "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> k_weekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                        "Thursday", "Friday", "Saturday"};

// Floor division and modulo, so that years before 0 get centuries and years in century right.
constexpr long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// For a = -1 and b = 100, floor_div gives -1 and this gives 99, where plain % would give -1.
constexpr long long floor_mod(long long a, long long b) { return a - floor_div(a, b) * b; }

bool is_leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table unchecked, so it must be 1 to 12.
unsigned days_in_month(long long y, unsigned m) {
  static constexpr std::array<unsigned, 12> k_days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : k_days[m - 1];
}

// Days since 1970-01-01 of a civil date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years start in March here: January and February belong to the year before, and a leap day
  // falls at the very end, where it shifts no later month.
  y -= m <= 2;
  const long long era = floor_div(y, 400);
  const long long yoe = y - era * 400;
  // March is month 0 and February month 11; (153 * month + 2) / 5 is the number of days before
  // that month. January is 10, so 1532 / 5 = 306.
  const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. 1970-01-01 is day 135080 of era 4, so 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

unsigned weekday_sun0(const Date& d) {  // 0 = Sunday
  // Day 0 was a Thursday, hence the 4. floor_mod keeps earlier dates within 0 to 6: for day -10,
  // -6 becomes 1, a Monday.
  return static_cast<unsigned>(floor_mod(days_from_civil(d.year, d.month, d.day) + 4, 7));
}

unsigned day_of_year(const Date& d) {
  return static_cast<unsigned>(days_from_civil(d.year, d.month, d.day) - days_from_civil(d.year, 1, 1) + 1);
}

// standard leaves the choice to the field; the others come from the flags -, _ and 0.
enum class Pad { standard, none, space, zero };

// One specifier of a format, after its flag.
struct Spec {
  char conv = 0;
  Pad pad = Pad::standard;
};

// Only picks the wording of walk's error, as does is_zone_spec; a letter in neither list is
// refused too.
bool is_time_spec(char c) {
  switch (c) {
    case 'H': case 'I': case 'k': case 'l': case 'M': case 'S': case 'p': case 'P': case 'r': case 'R':
    case 'T': case 'X': case 'c': case 's': case 'f': case 'L': case 'N': case '+':
      return true;
    default:
      return false;
  }
}

bool is_zone_spec(char c) { return c == 'z' || c == 'Z' || c == ':'; }

// Splits the format into literal bytes and specifiers, refusing what no date can fill in.
template <typename OnLiteral, typename OnSpec>
void walk(std::string_view fmt, OnLiteral&& on_literal, OnSpec&& on_spec) {
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      on_literal(fmt[i]);
      continue;
    }
    Spec spec;
    // One flag at most: a second one would be taken as the specifier and refused.
    if (i + 1 < fmt.size() && (fmt[i + 1] == '-' || fmt[i + 1] == '_' || fmt[i + 1] == '0')) {
      spec.pad = fmt[i + 1] == '-' ? Pad::none : fmt[i + 1] == '_' ? Pad::space : Pad::zero;
      ++i;
    }
    if (i + 1 >= fmt.size()) throw DateFormatError(fmt::format("unfinished specifier at the end of \"{}\"", fmt));
    spec.conv = fmt[++i];
    switch (spec.conv) {
      case 'Y': case 'C': case 'y': case 'm': case 'd': case 'e': case 'j': case 'b': case 'h': case 'B':
      case 'a': case 'A': case 'u': case 'w': case 'F': case 'D': case 'x':
        on_spec(spec);
        break;
      case '%': on_literal('%'); break;
      case 'n': on_literal('\n'); break;
      case 't': on_literal('\t'); break;
      default:
        if (is_time_spec(spec.conv)) throw DateFormatError(fmt::format("%{} needs a time of day", spec.conv));
        if (is_zone_spec(spec.conv)) throw DateFormatError(fmt::format("%{} needs a time zone", spec.conv));
        throw DateFormatError(fmt::format("%{} is not a date specifier", spec.conv));
    }
  }
}

// The numeric fields: width and standard padding.
struct NumericField {
  int width;
  Pad standard;
};

// The width is a minimum when writing and a maximum when reading. No field means a name or a
// composite such as %F, which the callers handle separately.
std::optional<NumericField> numeric_field(char conv) {
  switch (conv) {
    case 'Y': return NumericField{4, Pad::zero};
    case 'C': case 'y': case 'm': case 'd': return NumericField{2, Pad::zero};
    case 'e': return NumericField{2, Pad::space};
    case 'j': return NumericField{3, Pad::zero};
    case 'u': case 'w': return NumericField{1, Pad::zero};
    default: return std::nullopt;
  }
}

// Day 7 gives "07" for %d, " 7" for %_d and "7" for %-d. A value wider than the field is written
// whole.
void append_number(std::string& out, long long value, NumericField field, Pad pad) {
  const Pad p = pad == Pad::standard ? field.standard : pad;
  std::string digits = std::to_string(value < 0 ? -value : value);
  // The minus sign takes one place of the width, so year -5 becomes "-005" with %Y.
  const std::size_t width = static_cast<std::size_t>(field.width) - (value < 0 ? 1 : 0);
  if (value < 0) out += '-';
  if (p != Pad::none && digits.size() < width) out.append(width - digits.size(), p == Pad::zero ? '0' : ' ');
  out += digits;
}

long long numeric_value(const Date& d, char conv) {
  switch (conv) {
    case 'Y': return d.year;
    case 'C': return floor_div(d.year, 100);
    case 'y': return floor_mod(d.year, 100);
    case 'm': return d.month;
    case 'd': case 'e': return d.day;
    case 'j': return day_of_year(d);
    case 'u': { const unsigned w = weekday_sun0(d); return w == 0 ? 7 : w; }
    default: return weekday_sun0(d);  // 'w'
  }
}

// A padding flag affects numeric fields only; %F and %D expand to fixed patterns with their own
// padding.
void format_spec(std::string& out, const Date& d, const Spec& spec) {
  if (const auto field = numeric_field(spec.conv)) {
    append_number(out, numeric_value(d, spec.conv), *field, spec.pad);
    return;
  }
  switch (spec.conv) {
    case 'b': case 'h': out += k_months[d.month - 1].substr(0, 3); break;
    case 'B': out += k_months[d.month - 1]; break;
    case 'a': out += k_weekdays[weekday_sun0(d)].substr(0, 3); break;
    case 'A': out += k_weekdays[weekday_sun0(d)]; break;
    case 'F': out += format(d, "%Y-%m-%d"); break;
    default: out += format(d, "%m/%d/%y"); break;  // 'D', 'x'
  }
}

// ---- Parsing ----

// Fields read from a text; a field read twice must read the same both times.
struct Fields {
  // weekday_sun0 is 0 for Sunday whether it came from %a, %u or %w, so these can be compared.
  std::optional<long long> year, century, year_in_century, month, day, day_of_year, weekday_sun0;

  // A conflict fails the parse: "%d %e" accepts "05 5" but not "05 6".
  static bool set(std::optional<long long>& slot, long long value) {
    if (slot && *slot != value) return false;
    slot = value;
    return true;
  }
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (ascii_lower(text[i]) != ascii_lower(word[i])) return false;
  return true;
}

// Reads a full or abbreviated name from a list; returns its index.
template <std::size_t N>
std::optional<std::size_t> read_name(std::string_view& text, const std::array<std::string_view, N>& names) {
  // Full names go first; otherwise "March" would lose only "Mar" and leave "ch" to break the rest
  // of the match.
  for (std::size_t i = 0; i < N; ++i)
    if (starts_with_ci(text, names[i])) {
      text.remove_prefix(names[i].size());
      return i;
    }
  for (std::size_t i = 0; i < N; ++i)
    if (starts_with_ci(text, names[i].substr(0, 3))) {
      text.remove_prefix(3);
      return i;
    }
  return std::nullopt;
}

// Stops after field.width digits, so "20240305" splits into 2024, 3 and 5 under %Y%m%d. Fewer
// digits will do, but with none it fails and leaves text as it was. A sign is not accepted.
std::optional<long long> read_number(std::string_view& text, NumericField field, Pad pad) {
  const Pad p = pad == Pad::standard ? field.standard : pad;
  std::size_t i = 0;
  // Skips at most width - 1 spaces, which is what padding a single digit needs.
  if (p == Pad::space)
    while (i + 1 < static_cast<std::size_t>(field.width) && i < text.size() && text[i] == ' ') ++i;
  const std::size_t start = i;
  long long value = 0;
  while (i < text.size() && i - start < static_cast<std::size_t>(field.width) && text[i] >= '0' && text[i] <= '9')
    value = value * 10 + (text[i++] - '0');
  if (i == start) return std::nullopt;
  text.remove_prefix(i);
  return value;
}

// Declared ahead because parse_sub and parse_spec call each other for %F and %D.
bool parse_spec(std::string_view& text, const Spec& spec, Fields& f);

// walk has no early exit, so after a mismatch ok stays false and the remaining pieces consume
// nothing.
bool parse_sub(std::string_view& text, std::string_view sub_format, Fields& f) {
  bool ok = true;
  walk(
      sub_format,
      [&](char c) {
        if (ok && !text.empty() && text.front() == c) text.remove_prefix(1);
        else ok = false;
      },
      [&](const Spec& s) { ok = ok && parse_spec(text, s, f); });
  return ok;
}

bool parse_spec(std::string_view& text, const Spec& spec, Fields& f) {
  if (const auto field = numeric_field(spec.conv)) {
    const auto v = read_number(text, *field, spec.pad);
    if (!v) return false;
    switch (spec.conv) {
      case 'Y': return Fields::set(f.year, *v);
      case 'C': return Fields::set(f.century, *v);
      case 'y': return Fields::set(f.year_in_century, *v);
      case 'm': return Fields::set(f.month, *v);
      case 'd': case 'e': return Fields::set(f.day, *v);
      case 'j': return Fields::set(f.day_of_year, *v);
      // %u has Sunday as 7, and 7 % 7 = 0 matches %w.
      case 'u': return *v >= 1 && *v <= 7 && Fields::set(f.weekday_sun0, *v % 7);
      default: return *v <= 6 && Fields::set(f.weekday_sun0, *v);  // 'w'
    }
  }
  switch (spec.conv) {
    case 'b': case 'h': case 'B': {
      const auto i = read_name(text, k_months);
      return i && Fields::set(f.month, static_cast<long long>(*i) + 1);
    }
    case 'a': case 'A': {
      const auto i = read_name(text, k_weekdays);
      return i && Fields::set(f.weekday_sun0, static_cast<long long>(*i));
    }
    case 'F': return parse_sub(text, "%Y-%m-%d", f);
    default: return parse_sub(text, "%m/%d/%y", f);  // 'D', 'x'
  }
}

// Needs a year, plus either month and day or a day of the year. A century alone gives no year.
std::optional<Date> resolve(const Fields& f) {
  std::optional<long long> year = f.year;
  if (year) {
    if (f.century && *f.century != floor_div(*year, 100)) return std::nullopt;
    if (f.year_in_century && *f.year_in_century != floor_mod(*year, 100)) return std::nullopt;
  } else if (f.year_in_century) {
    // Without a century, 00 to 68 mean 2000 to 2068, and 69 to 99 mean 1969 to 1999.
    year = f.century ? *f.century * 100 + *f.year_in_century
                     : (*f.year_in_century < 69 ? 2000 : 1900) + *f.year_in_century;
  }
  if (!year || *year > 999999) return std::nullopt;
  Date d;
  d.year = static_cast<int>(*year);
  if (f.month && f.day) {
    if (*f.month < 1 || *f.month > 12 || *f.day < 1) return std::nullopt;
    d.month = static_cast<unsigned>(*f.month);
    d.day = static_cast<unsigned>(*f.day);
    if (!is_valid(d)) return std::nullopt;
    if (f.day_of_year && *f.day_of_year != day_of_year(d)) return std::nullopt;
  } else if (f.day_of_year) {
    long long left = *f.day_of_year;
    // This limit also keeps m from passing 12 in the loop below.
    if (left < 1 || left > (is_leap(*year) ? 366 : 365)) return std::nullopt;
    // Day 60 minus January's 31 leaves 29: 29 February in a leap year, otherwise 1 March after
    // taking off 28 more.
    unsigned m = 1;
    while (left > days_in_month(*year, m)) left -= days_in_month(*year, m++);
    d.month = m;
    d.day = static_cast<unsigned>(left);
    if (f.month && *f.month != m) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // A weekday only confirms a date; it can't select one.
  if (f.weekday_sun0 && *f.weekday_sun0 != weekday_sun0(d)) return std::nullopt;
  return d;
}

}  // namespace

bool is_valid(const Date& d) {
  // The month is tested first because days_in_month relies on it.
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month);
}

Date today_local() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm counts years from 1900 and months from 0.
  return Date{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

std::string format(const Date& d, std::string_view fmt) {
  // Must come before walk, since month names are looked up by d.month - 1.
  if (!is_valid(d)) throw std::invalid_argument(fmt::format("{}-{}-{} is not a date", d.year, d.month, d.day));
  std::string out;
  walk(fmt, [&](char c) { out += c; }, [&](const Spec& s) { format_spec(out, d, s); });
  return out;
}

// A bad pattern gives the same empty result as text that doesn't match, whereas format lets
// DateFormatError out.
std::optional<Date> parse(std::string_view text, std::string_view fmt) {
  try {
    Fields fields;
    std::string_view rest = text;
    // Leftover text is a failure: "2024-03-05x" doesn't match %F.
    if (!parse_sub(rest, fmt, fields) || !rest.empty()) return std::nullopt;
    return resolve(fields);
  } catch (const DateFormatError&) {
    return std::nullopt;
  }
}

}  // namespace morvel_core::dates
