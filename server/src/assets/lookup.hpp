#pragma once
// Finding a web client file in the embedded table, with the headers it is served with.

#include <optional>
#include <span>
#include <string_view>

#include "assets/web_file.hpp"

namespace morvel::assets {

struct Found {
  const WebFile* file = nullptr;
  std::string_view content_type;
  std::string_view cache_control;
};

// A compressed copy chosen for a request: its bytes and the Content-Encoding that names it.
struct Encoded {
  std::string_view contents;
  std::string_view encoding;  // "br" or "gzip"; empty for the file as it is
};

// The copy of `file` to send for an Accept-Encoding header (absent: none accepted): brotli, else
// gzip, whichever the header weighs more (brotli on a tie), among those the file has and the header
// doesn't refuse ("q=0"); "*" stands for every coding the header doesn't name. Else the file itself.
Encoded choose_encoding(const WebFile& file, std::optional<std::string_view> accept_encoding);

// The media type for a path's extension (the text after the last "." of its last component),
// ignoring case; "application/octet-stream" for none or an unknown one.
std::string_view content_type_for(std::string_view path);

// The file at `path` ("" stands for "index.html", "\" counts as "/") in a table sorted by path;
// none when the table has no such file. Files under "_app/immutable/" are cached for a year.
std::optional<Found> find(std::span<const WebFile> table, std::string_view path);

// The page every non-API path shows when the server was built without the web client: the client
// is embedded when morvel is built, so the way out is its packages (scripts/deps), a new build and a
// restart.
inline constexpr std::string_view k_builtin_page =
    "<!doctype html><meta charset=\"utf-8\"><title>Tavernel</title><body style=\"padding:2rem;"
    "font-family:system-ui;background:#1b1420;color:#efe6da\"><h1>The web app isn't built yet</h1>"
    "<p>Run <code>scripts/deps</code>, rebuild and restart morvel, then reload.</p>";
static_assert(k_builtin_page.size() == 256);

}  // namespace morvel::assets
