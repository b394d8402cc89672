#pragma once
// Sending a file from disk, honouring a byte range and the date conditions:
// - no Range: 200 with the whole file, Content-Length, Accept-Ranges "bytes", Last-Modified;
// - one satisfiable range: 206 with Content-Range "bytes first-last/size";
// - a Range in another unit, one that doesn't parse, or several satisfiable ranges (never sent as
//   parts): the header is ignored, 200 with the whole file;
// - a byte range set none of whose ranges the file has: 416 with Content-Range "bytes */size";
// - a strong ETag: If-None-Match (304, or 412 for other methods) and If-Range (a validator that is
//   not the current one sends the whole file, so a resumed copy never gets new bytes spliced
//   onto old ones);
// - If-Modified-Since (304, only without If-None-Match) and If-Unmodified-Since (412);
// - a file that is not there: 404 without a body.
// The file is opened on the blocking pool and sent by the connection straight from the page cache.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace morvel::http {

boost::asio::awaitable<Response> file(const Request& req, std::filesystem::path path, std::string content_type);
// A regular file opened for sending, with the size and time the answer is built from.
struct OpenedFile {
  std::shared_ptr<OpenFile> file;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // sent as Last-Modified
  std::string etag;        // a strong entity tag with its quotes; none sent when empty
};
// The strong entity tag of a file version: device, inode, size, and the modification and change
// times to the nanosecond. A file replaced under the same name (a tag write) never shares a tag
// with its old version, nor does one rewritten in place with its modification time put back (the
// change time still moves). The transcode cache names its conversions from the same text, so a
// conversion and the tag of its source always follow the same versions.
std::string file_etag(const struct stat& st);
// Blocking (run them on the blocking pool). None when the path is not there or is not a regular
// file; other failures throw.
std::optional<OpenedFile> open_regular(const std::filesystem::path& path);
std::optional<OpenedFile> describe_open(std::shared_ptr<OpenFile> file);
// The same answer for a file opened already (it may have lost its name since); none gives 404.
boost::asio::awaitable<Response> file(const Request& req, std::optional<OpenedFile> opened, std::string content_type);
// The same, made on the calling thread (it only reads the request and `opened`).
Response file_answer(const Request& req, std::optional<OpenedFile> opened, std::string content_type);

// A satisfiable range: bytes [first, last] of the file.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};
// A Range header that asks for no single range: the whole file is sent (the header is ignored),
// or none of what it asks for is in the file.
enum class NoRange { whole_file, unsatisfiable };

// The Range header's meaning for a file of `size` bytes: the one range of its set that the file
// has, or why there is none. A position past the largest file offset makes the header unusable.
std::variant<ByteRange, NoRange> parse_range(std::string_view header, std::uint64_t size);

// Whether an If-None-Match value names `etag` ("*" names any; W/ prefixes are ignored).
bool none_match_names(std::string_view header, std::string_view etag);
// Whether an If-Range value still names this version: the same strong tag, or exactly the
// Last-Modified date. Anything else (a weak or older tag, another date, garbage) does not.
bool if_range_holds(std::string_view header, std::string_view etag, std::int64_t mtime);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") to and from Unix seconds.
std::string http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace morvel::http
