/*
 * Finds a web file by its path in a sorted table and picks which stored form of it to send. A
 * lookup yields the entry with its content type and cache policy; the encoding choice then weighs
 * the entry's ready-made brotli and gzip copies against what the client accepts.
 */
#include "assets/lookup.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "http/compress.hpp"
#include "morvel_core/text.hpp"

namespace morvel::assets {
namespace {

constexpr std::pair<std::string_view, std::string_view> k_types[] = {
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"otf", "font/otf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "application/xml"},
};

// Files below this prefix are cached for a year without asking again, so changed contents need a
// new name.
constexpr std::string_view k_immutable_prefix = "_app/immutable/";

}  // namespace

// Only the last path component counts: "a.b/LICENSE" has no extension and gets the fallback,
// "x/app.min.JS" is looked up as "js".
std::string_view content_type_for(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = morvel_core::text::ascii_lower(name.substr(dot + 1));
    for (const auto& [e, type] : k_types) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<Found> find(std::span<const WebFile> table, std::string_view path) {
  std::string key(path.empty() ? std::string_view("index.html") : path);
  std::replace(key.begin(), key.end(), '\\', '/');
  // Binary search: the table must be sorted by path in byte order, or existing files are missed.
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const WebFile& f, const std::string& k) { return f.path < k; });
  if (it == table.end() || it->path != key) return std::nullopt;
  const bool immutable = path.substr(0, k_immutable_prefix.size()) == k_immutable_prefix;
  // The result points into the table, which must outlive it.
  return Found{&*it, content_type_for(key), immutable ? "public, max-age=31536000, immutable" : "no-cache"};
}

Encoded choose_encoding(const WebFile& file, std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return {file.contents, {}};
  // An empty copy means there is none and weighs 0, so it is never chosen; on equal weights brotli
  // wins.
  const int br = file.brotli.empty() ? 0 : http::coding_weight(*accept_encoding, "br");
  const int gzip = file.gzip.empty() ? 0 : http::coding_weight(*accept_encoding, "gzip");
  if (br > 0 && br >= gzip) return {file.brotli, "br"};
  if (gzip > 0) return {file.gzip, "gzip"};
  return {file.contents, {}};
}

}  // namespace morvel::assets
