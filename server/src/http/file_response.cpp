/*
 * Turns a request and an opened regular file into a response. The conditional headers are weighed
 * first and may end the answer early with 412 or 304; only then is the Range header read, which
 * gives 416, a 206 slice or the whole file. Size, time and tag come from the open descriptor, and
 * the body shares that same descriptor, so a file renamed or replaced meanwhile can't mix two
 * versions. The parsers report bad input as an empty result or as "whole file" and don't throw for
 * it.
 */
#include "http/file_response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <vector>

#include "async/blocking.hpp"
#include "morvel_core/text.hpp"

namespace morvel::http {
namespace {

// Indexed by tm_wday, where 0 is Sunday. http_date passes data() to "%s", which works because each
// view covers a whole string literal with its terminating zero.
constexpr std::string_view k_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Nineteen digits are at most 10^19 - 1, below 2^64, so the sum can't overflow and needs no check
// in the loop.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// A byte position of a Range header: none for anything but digits, or past the largest offset a
// file can have.
std::optional<std::uint64_t> parse_position(std::string_view s) {
  constexpr std::uint64_t k_max = std::numeric_limits<std::int64_t>::max();
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never passes k_max. With v at 922337203685477580, a digit 7
    // gives exactly k_max and is taken; a digit 8 lowers the bound to 922337203685477579 and is
    // refused.
    if (v > (k_max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

using Opened = OpenedFile;

// One fstat supplies size, time and tag together, so the three agree with each other. `path`
// serves only the error text.
Opened describe(std::shared_ptr<OpenFile> file, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) {
    throw std::runtime_error("reading the size of " + morvel_core::text::path_text(path) + ": " +
                             std::strerror(errno));
  }
  return Opened{std::move(file), static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime),
                file_etag(st)};
}

// The entity tags of a comma-separated list, each with its quotes, W/ dropped; "*" stays as it is.
std::vector<std::string_view> entity_tags(std::string_view header) {
  // The views point into `header` and are valid only as long as its text is.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t comma = header.find(',', pos);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view tag = morvel_core::text::trim(header.substr(pos, comma - pos));
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (!tag.empty()) out.push_back(tag);
    pos = comma + 1;
  }
  return out;
}

}  // namespace

// O_NONBLOCK keeps a FIFO in the file's place from holding the open; reads of a regular file are
// unaffected.
std::optional<OpenedFile> open_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, since building the message below may change errno.
    const int err = errno;
    // ENOTDIR means that a parent in the path is not a directory, so the file can't exist either.
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw std::runtime_error("opening " + morvel_core::text::path_text(path) + ": " + std::strerror(err));
  }
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  // Only a known other type ends here; if fstat fails, describe tries it again and throws on a
  // second failure.
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
  return describe(std::move(file), path);
}

// Unlike open_regular, a failing fstat gives none here, which file_answer turns into 404.
std::optional<OpenedFile> describe_open(std::shared_ptr<OpenFile> file) {
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return describe(std::move(file), "the open file");
}

std::string file_etag(const struct stat& st) {
  // The longest tag has five 16-digit hex numbers, two 9-digit nanosecond parts and eight marks,
  // 106 characters, so it is never cut short.
  char buf[160];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx-%llx.%09ld-%llx.%09ld\"", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
                static_cast<unsigned long long>(st.st_ctim.tv_sec), static_cast<long>(st.st_ctim.tv_nsec));
  return buf;
}

bool none_match_names(std::string_view header, std::string_view etag) {
  for (const auto tag : entity_tags(header)) {
    // "*" matches even when the file has no tag; an empty `etag` matches nothing else.
    if (tag == "*" || (!etag.empty() && tag == etag)) return true;
  }
  return false;
}

bool if_range_holds(std::string_view header, std::string_view etag, std::int64_t mtime) {
  const std::string_view value = morvel_core::text::trim(header);
  if (value.starts_with("\"")) return !etag.empty() && value == etag;  // strong comparison only
  if (value.starts_with("W/")) return false;
  const auto date = parse_http_date(value);
  // The date must be equal, not merely no older: a file replaced by one with an earlier time is a
  // different version too.
  return date && *date == mtime;
}

std::string http_date(std::int64_t unix_seconds) {
  const std::time_t t = unix_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // The names come from the tables, so the locale has no effect. For 0 the result is "Thu, 01 Jan
  // 1970 00:00:00 GMT".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", k_days[tm.tm_wday].data(), tm.tm_mday,
                k_months[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::int64_t> parse_http_date(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s.substr(25) != " GMT") return std::nullopt;
  // The length check above keeps these fixed positions inside the text. The weekday's name is not
  // compared with the date.
  const auto num = [&](std::size_t pos, std::size_t len) { return parse_u64(s.substr(pos, len)); };
  const auto day = num(5, 2), year = num(12, 4), hour = num(17, 2), minute = num(20, 2), second = num(23, 2);
  if (!day || !year || !hour || !minute || !second || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':') {
    return std::nullopt;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == k_months[i]) month = i;
  }
  // The day is checked against 31 whatever the month, and timegm carries any excess over: 31 Feb
  // 2023 becomes 3 March. Second 60 admits a leap second.
  if (month < 0 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_mon = month;
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

// For 1000 bytes, "bytes=0-99" gives 0 to 99, "bytes=900-2000" gives 900 to 999, and "bytes=1000-"
// is unsatisfiable. "bytes=0-9,5000-" gives 0 to 9, because the second range is counted but not
// satisfiable.
std::variant<ByteRange, NoRange> parse_range(std::string_view header, std::uint64_t size) {
  using morvel_core::text::trim;
  std::string_view set = trim(header);
  const std::size_t equals = set.find('=');
  if (equals == std::string_view::npos || !morvel_core::text::iequals_ascii(trim(set.substr(0, equals)), "bytes")) {
    return NoRange::whole_file;
  }
  set.remove_prefix(equals + 1);
  std::optional<ByteRange> found;
  std::size_t ranges = 0, satisfiable = 0;
  // `pos` may equal the size after a trailing comma or for an empty set; that last, empty element
  // is skipped and the next `pos` ends the loop.
  for (std::size_t pos = 0; pos <= set.size();) {
    std::size_t comma = set.find(',', pos);
    if (comma == std::string_view::npos) comma = set.size();
    const std::string_view spec = trim(set.substr(pos, comma - pos));
    pos = comma + 1;
    if (spec.empty()) continue;  // a list may have empty elements
    ++ranges;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return NoRange::whole_file;
    const std::string_view a = trim(spec.substr(0, dash));
    const std::string_view b = trim(spec.substr(dash + 1));
    ByteRange r;
    if (a.empty()) {  // suffix: the last b bytes
      const auto n = parse_position(b);
      if (!n) return NoRange::whole_file;
      // Well formed but without a byte to send: it counts in `ranges` only, so alone it leads to
      // 416.
      if (*n == 0 || size == 0) continue;
      // Of 1000 bytes, "-200" gives 800 to 999; a suffix as long as the file or longer gives all
      // of it, without wrapping below zero.
      r = {*n >= size ? 0 : size - *n, size - 1};
    } else {
      const auto first = parse_position(a);
      // An open end means the last byte. For an empty file 0 stands in, as size - 1 would wrap,
      // and the test of `first` below then rejects the range.
      const auto last = b.empty() ? std::optional<std::uint64_t>(size == 0 ? 0 : size - 1) : parse_position(b);
      // The order is checked only for an end the client wrote. "1000-" of 1000 bytes has the
      // filled-in end 999 below its start, yet it is unsatisfiable, not malformed.
      if (!first || !last || (!b.empty() && *last < *first)) return NoRange::whole_file;
      if (*first >= size) continue;
      r = {*first, std::min(*last, size - 1)};
    }
    ++satisfiable;
    found = r;
  }
  // Must come before the next test: "bytes=" has both counts at zero and is ignored, not refused.
  if (ranges == 0) return NoRange::whole_file;
  if (satisfiable == 0) return NoRange::unsatisfiable;
  if (satisfiable > 1) return NoRange::whole_file;
  return *found;
}

boost::asio::awaitable<Response> file(const Request& req, std::filesystem::path path, std::string content_type) {
  // The lambda may borrow `path` because it lives in this coroutine's frame, which waits for the
  // result. `req` is a reference, so the caller must keep the request alive until the answer is
  // made.
  auto opened = co_await async::blocking([&] { return open_regular(path); });
  co_return file_answer(req, std::move(opened), std::move(content_type));
}

boost::asio::awaitable<Response> file(const Request& req, std::optional<OpenedFile> opened, std::string content_type) {
  co_return file_answer(req, std::move(opened), std::move(content_type));
}

Response file_answer(const Request& req, std::optional<OpenedFile> opened, std::string content_type) {
  if (!opened) return empty(404);
  const std::uint64_t size = opened->size;
  const std::string last_modified = http_date(opened->mtime);
  const bool get_or_head = req.method() == Method::get || req.method() == Method::head;
  const auto not_modified = [&] {
    Response r = empty(304);
    if (!opened->etag.empty()) r.headers.add("ETag", opened->etag);
    r.headers.add("Last-Modified", last_modified);
    return r;
  };

  // If-Modified-Since counts only when no If-None-Match was sent (the tag is the finer test).
  const auto none_match = req.header("If-None-Match");
  if (const auto v = req.header("If-Unmodified-Since")) {
    const auto since = parse_http_date(*v);
    // A date that doesn't parse is ignored, and the request goes on as if without the condition.
    if (since && opened->mtime > *since) return empty(412);
  }
  if (none_match && none_match_names(*none_match, opened->etag)) {
    return get_or_head ? not_modified() : empty(412);
  }
  if (const auto v = req.header("If-Modified-Since"); v && !none_match && get_or_head) {
    const auto since = parse_http_date(*v);
    // Both sides are whole seconds, so a client that returns the Last-Modified it was given gets
    // 304.
    if (since && opened->mtime <= *since) return not_modified();
  }

  Response r;
  r.headers.add("Content-Type", std::move(content_type));
  r.headers.add("Accept-Ranges", "bytes");
  r.headers.add("Last-Modified", last_modified);
  if (!opened->etag.empty()) r.headers.add("ETag", opened->etag);
  // Starts as the whole file; a single usable range below only narrows it.
  FileBody body{opened->file, 0, size};
  const auto range = req.header("Range");
  const auto if_range = req.header("If-Range");
  // A range asked for a version that is no longer this one: the whole file instead.
  if (range && (!if_range || if_range_holds(*if_range, opened->etag, opened->mtime))) {
    const auto parsed = parse_range(*range, size);
    // Tested apart from the ByteRange case; an ignored header matches neither and leaves the 200
    // with the full body.
    if (parsed == std::variant<ByteRange, NoRange>(NoRange::unsatisfiable)) {
      Response refused = empty(416);
      refused.headers.add("Content-Range", "bytes */" + std::to_string(size));
      return refused;
    }
    if (const auto* br = std::get_if<ByteRange>(&parsed)) {
      r.status = 206;
      r.headers.add("Content-Range", "bytes " + std::to_string(br->first) + "-" + std::to_string(br->last) + "/" +
                                         std::to_string(size));
      body.offset = br->first;
      // `last` is included, hence the 1: bytes 0 to 99 are 100 bytes.
      body.length = br->last - br->first + 1;
    }
  }
  r.body = std::move(body);
  return r;
}

}  // namespace morvel::http
