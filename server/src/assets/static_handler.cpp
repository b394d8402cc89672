/*
 * Turns a request path into a response from the embedded table. serve_path tries the path itself,
 * then index.html, then the built-in page, so an unknown path is answered with 200 rather than an
 * error. file stops after the first lookup and leaves a miss to its caller. Both go through
 * file_in, which hands a hit to response_for for its headers.
 */
#include "assets/static_handler.hpp"

#include "assets/lookup.hpp"

namespace morvel::assets {
namespace {

http::Response response_for(const Found& found, std::optional<std::string_view> accept_encoding) {
  const WebFile& file = *found.file;
  const Encoded sent = choose_encoding(file, accept_encoding);
  http::Response r = http::bytes(200, http::StaticBytes{sent.contents}, std::string(found.content_type));
  r.headers.add("Cache-Control", std::string(found.cache_control));
  // Empty means the plain file was chosen. Vary below still goes out then, since it depends on
  // which copies exist, not on the one sent.
  if (!sent.encoding.empty()) r.headers.add("Content-Encoding", std::string(sent.encoding));
  // Caches keep the copies apart for a file that has them.
  if (!file.gzip.empty() || !file.brotli.empty()) r.headers.add("Vary", "Accept-Encoding");
  return r;
}

std::optional<http::Response> file_in(std::span<const WebFile> table, std::string_view path,
                                      std::optional<std::string_view> accept_encoding) {
  const auto found = find(table, path);
  if (!found) return std::nullopt;
  return response_for(*found, accept_encoding);
}

}  // namespace

std::optional<http::Response> file(std::string_view path, std::optional<std::string_view> accept_encoding) {
  return file_in(web_files(), path, accept_encoding);
}

http::Response serve_path(std::span<const WebFile> table, std::string_view path,
                          std::optional<std::string_view> accept_encoding) {
  // The path as it arrived (percent-escapes kept), without every leading "/".
  const std::size_t start = path.find_first_not_of('/');
  // "//a/b" becomes "a/b". For "" or "/" start is npos, which substr would reject by throwing; the
  // empty path then finds index.html.
  const std::string_view rel = start == std::string_view::npos ? std::string_view() : path.substr(start);
  if (auto r = file_in(table, rel, accept_encoding)) return std::move(*r);
  if (auto r = file_in(table, "index.html", accept_encoding)) return std::move(*r);
  return http::bytes(200, http::StaticBytes{k_builtin_page}, "text/html; charset=utf-8");
}

boost::asio::awaitable<http::Response> static_handler(http::Request& req) {
  co_return serve_path(web_files(), req.path(), req.header("Accept-Encoding"));
}

}  // namespace morvel::assets
