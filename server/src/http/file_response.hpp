#pragma once
// Sending a file from disk, honouring a single byte range and the date conditions:
// - no Range: 200 with the whole file, Content-Length, Accept-Ranges "bytes", Last-Modified;
// - one satisfiable range: 206 with Content-Range "bytes first-last/size";
// - a Range that cannot be parsed or satisfied: 416 with Content-Range "bytes */size";
//   several ranges: 416 "Cannot serve multipart range requests";
// - If-Modified-Since (304) and If-Unmodified-Since (412);
// - a file that is not there: 404 without a body.
// The file is opened on the blocking pool and streamed in chunks, never read whole.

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
  std::int64_t mtime = 0;
};
// Blocking (run them on the blocking pool). None when the path is not there or is not a regular
// file; other failures throw.
std::optional<OpenedFile> open_regular(const std::filesystem::path& path);
std::optional<OpenedFile> describe_open(std::shared_ptr<OpenFile> file);
// The same answer for a file opened already (it may have lost its name since); none gives 404.
boost::asio::awaitable<Response> file(const Request& req, std::optional<OpenedFile> opened, std::string content_type);

// A satisfiable range: bytes [first, last] of the file.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};
enum class RangeProblem { unsatisfiable, multiple };

// The Range header's meaning for a file of `size` bytes.
std::variant<ByteRange, RangeProblem> parse_range(std::string_view header, std::uint64_t size);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") to and from Unix seconds.
std::string http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace morvel::http
