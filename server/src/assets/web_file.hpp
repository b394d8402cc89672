#pragma once
// The web client's files, built into the program by the embedding step (cmake/Embed.cmake), one
// record per file of web/build sorted by path in ascending byte order. The build's compressed
// copies ("x.js.gz", "x.js.br") are no records of their own: they ride on the record of "x.js".

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace morvel::assets {

struct WebFile {
  std::string_view path;  // relative to the client's output folder, "/" separators, no leading "/"
  std::optional<std::uint64_t> last_modified;  // Unix seconds at build time
  std::optional<std::uint64_t> created;        // Unix seconds at build time
  std::array<std::uint8_t, 32> sha256;
  std::string_view contents;
  // The contents compressed at build time (gzip, brotli); empty when no smaller copy was made.
  std::string_view gzip = {};
  std::string_view brotli = {};
};

// The embedded table; empty when the server was built without the web client.
std::span<const WebFile> web_files();

}  // namespace morvel::assets
