#include "assets/static_handler.hpp"

#include "assets/lookup.hpp"

namespace morvel::assets {
namespace {

http::Response response_for(const Found& found) {
  http::Response r = http::bytes(200, http::StaticBytes{found.file->contents}, std::string(found.content_type));
  r.headers.add("Cache-Control", std::string(found.cache_control));
  return r;
}

std::optional<http::Response> file_in(std::span<const WebFile> table, std::string_view path) {
  const auto found = find(table, path);
  if (!found) return std::nullopt;
  return response_for(*found);
}

}  // namespace

std::optional<http::Response> file(std::string_view path) { return file_in(web_files(), path); }

http::Response serve_path(std::span<const WebFile> table, std::string_view path) {
  // The path as it arrived (percent-escapes kept), without every leading "/".
  const std::size_t start = path.find_first_not_of('/');
  const std::string_view rel = start == std::string_view::npos ? std::string_view() : path.substr(start);
  if (auto r = file_in(table, rel)) return std::move(*r);
  if (auto r = file_in(table, "index.html")) return std::move(*r);
  return http::bytes(200, http::StaticBytes{k_builtin_page}, "text/html; charset=utf-8");
}

boost::asio::awaitable<http::Response> static_handler(http::Request& req) {
  co_return serve_path(web_files(), req.path());
}

}  // namespace morvel::assets
