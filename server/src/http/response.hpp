#pragma once
// What a handler answers: a status, header fields and one of four bodies. The session turns it
// into HTTP/1.1 on the wire; HEAD requests get the same head without the body.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/headers.hpp"
#include "morvel_core/unique_fd.hpp"

namespace morvel::http {

// Bytes that live as long as the program (embedded files): sent without a copy.
struct StaticBytes {
  std::string_view data;
};

// An open file (closed when the last reference goes).
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  morvel_core::UniqueFd fd_;
};

// A byte range of an open file, streamed in chunks read on the blocking pool.
struct FileBody {
  std::shared_ptr<OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Where a streamed body writes its pieces; each write goes out at once as one HTTP chunk.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual boost::asio::awaitable<void> write(std::string_view data) = 0;
};

// A body of unknown length produced piece by piece (sent with chunked transfer encoding).
// The producer ends the body by returning; a write that throws means the client went away.
struct StreamBody {
  std::function<boost::asio::awaitable<void>(BodyWriter&)> produce;
};

using Body = std::variant<std::string, StaticBytes, FileBody, StreamBody>;

struct Response {
  unsigned status = 200;
  Headers headers;
  Body body;
};

// 200-style answers with their content types.
Response text(unsigned status, std::string body);                  // text/plain; charset=utf-8
Response json_text(unsigned status, std::string serialized_json);  // application/json
Response empty(unsigned status);
Response bytes(unsigned status, StaticBytes data, std::string content_type);

// Serialises as compact JSON; invalid UTF-8 inside strings is replaced, never an error.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);
Response json(const nlohmann::json& value, unsigned status = 200);
Response json(const nlohmann::ordered_json& value, unsigned status = 200);

// Any value with a to_json conversion.
template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, nlohmann::json> && !std::is_same_v<std::decay_t<T>, nlohmann::ordered_json>)
Response json(const T& value, unsigned status = 200) {
  return json(nlohmann::json(value), status);
}

}  // namespace morvel::http
