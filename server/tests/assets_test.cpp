// The web client's files: lookup in the sorted table, content types, cache headers, the entry
// page for unknown paths, the compressed copies by Accept-Encoding, and the built-in page of a
// server built without the client.

#include <gtest/gtest.h>

#include <algorithm>

#include "assets/lookup.hpp"
#include "assets/static_handler.hpp"

namespace {

using morvel::assets::WebFile;

constexpr WebFile k_table[] = {
    {"_app/immutable/nodes/3.C-H6-kzF.js", 1792774677u, 1792774677u, {}, "js3", "GZ(js3)"},
    {"_app/version.json", 1792774677u, 1792774677u, {}, "{\"version\":\"1\"}"},
    {"favicon.svg", 1792774677u, 1792774677u, {}, "<svg/>"},
    {"icon-192.png", 1792774677u, 1792774677u, {}, "png"},
    {"index.html", 1792774677u, 1792774677u, {}, "<!doctype html>entry", "GZ(entry)", "BR(entry)"},
    {"manifest.webmanifest", 1792774677u, 1792774677u, {}, "{}"},
};

// Owns copies of the parts of a response the tests compare, so they outlive the response itself.
struct Served {
  std::string body;
  std::string type;
  std::string cache;
};

// Asks without an Accept-Encoding, so the plain bytes are expected. A missing Cache-Control
// becomes "(none)", which a failed comparison then shows.
Served serve(std::string_view path) {
  const auto r = morvel::assets::serve_path(k_table, path);
  EXPECT_EQ(r.status, 200u);
  const auto& bytes = std::get<morvel::http::StaticBytes>(r.body);
  return {std::string(bytes.data), std::string(r.headers.get("Content-Type").value_or("")),
          std::string(r.headers.get("Cache-Control").value_or("(none)"))};
}

TEST(StaticFiles, PathsTypesAndCacheHeaders) {
  // Stops the test at once if an edit leaves the table unsorted, since the lookups below depend on
  // the order.
  ASSERT_TRUE(std::is_sorted(std::begin(k_table), std::end(k_table),
                             [](const WebFile& a, const WebFile& b) { return a.path < b.path; }));
  // Only a file found under _app/immutable may be kept for a year, 365 * 86,400 = 31,536,000
  // seconds. A missing name there gets the entry page with no-cache, so a browser doesn't hold on
  // to the wrong content. Leading slashes are dropped and a backslash counts as a slash, but
  // letter case matters and percent escapes aren't decoded.
  const struct {
    std::string path;
    std::string body;
    std::string type;
    std::string cache;
  } cases[] = {
      {"/", "<!doctype html>entry", "text/html", "no-cache"},
      {"", "<!doctype html>entry", "text/html", "no-cache"},
      {"/inbox", "<!doctype html>entry", "text/html", "no-cache"},
      {"/track/0b5c", "<!doctype html>entry", "text/html", "no-cache"},
      {"/_app/immutable/nodes/3.C-H6-kzF.js", "js3", "text/javascript", "public, max-age=31536000, immutable"},
      {"/_app/immutable/nodes/9.missing.js", "<!doctype html>entry", "text/html", "no-cache"},
      {"/_app/version.json", "{\"version\":\"1\"}", "application/json", "no-cache"},
      {"/manifest.webmanifest", "{}", "application/manifest+json", "no-cache"},
      {"///favicon.svg", "<svg/>", "image/svg+xml", "no-cache"},
      {"/icon-192.png", "png", "image/png", "no-cache"},
      {"/Index.html", "<!doctype html>entry", "text/html", "no-cache"},
      {"/favicon%2Esvg", "<!doctype html>entry", "text/html", "no-cache"},
      {"/_app\\version.json", "{\"version\":\"1\"}", "application/json", "no-cache"},
  };
  for (const auto& c : cases) {
    const Served s = serve(c.path);
    EXPECT_EQ(s.body, c.body) << c.path;
    EXPECT_EQ(s.type, c.type) << c.path;
    EXPECT_EQ(s.cache, c.cache) << c.path;
  }
}

// The higher weight wins, and brotli wins a tie or a bare "*". A coding named with q=0 stays
// refused even when "*" follows, so "br;q=0, *" gives gzip.
TEST(StaticFiles, CompressedCopiesByAcceptEncoding) {
  // No header and an empty one both give the plain bytes. A weight that is out of range or not a
  // number rules its coding out, as in "br;q=2, gzip;q=abc", and names must match whole, so "x-br"
  // isn't brotli.
  const struct {
    std::string path;
    std::optional<std::string_view> accept;
    std::string body;
    std::string encoding;
  } cases[] = {
      {"/", std::nullopt, "<!doctype html>entry", ""},
      {"/", "", "<!doctype html>entry", ""},
      {"/", "gzip, deflate, br, zstd", "BR(entry)", "br"},
      {"/inbox", "gzip, deflate", "GZ(entry)", "gzip"},
      {"/", "GZIP", "GZ(entry)", "gzip"},
      {"/", "br;q=0, gzip", "GZ(entry)", "gzip"},
      {"/", "br; q=0.000, gzip;q=0.001", "GZ(entry)", "gzip"},
      {"/", "gzip;q=1, br;q=0.5", "GZ(entry)", "gzip"},
      {"/", "gzip;q=0.5, br;q=0.8", "BR(entry)", "br"},
      {"/", "gzip;q=0.5, br;q=0.5", "BR(entry)", "br"},
      {"/", "*", "BR(entry)", "br"},
      {"/", "*;q=0, identity", "<!doctype html>entry", ""},
      {"/", "br;q=0, *", "GZ(entry)", "gzip"},
      {"/", "identity", "<!doctype html>entry", ""},
      {"/", "deflate, x-br", "<!doctype html>entry", ""},
      {"/", "br;q=2, gzip;q=abc", "<!doctype html>entry", ""},
      {"/", ",,, br ,", "BR(entry)", "br"},
      // A file with only a gzip copy, and one with none.
      {"/_app/immutable/nodes/3.C-H6-kzF.js", "br, gzip", "GZ(js3)", "gzip"},
      {"/_app/immutable/nodes/3.C-H6-kzF.js", "br", "js3", ""},
      {"/favicon.svg", "br, gzip", "<svg/>", ""},
  };
  for (const auto& c : cases) {
    const auto r = morvel::assets::serve_path(k_table, c.path, c.accept);
    // Names the path and header in a failure, since many rows share the same path.
    const std::string what = c.path + " with " + std::string(c.accept.value_or("(none)"));
    EXPECT_EQ(std::get<morvel::http::StaticBytes>(r.body).data, c.body) << what;
    EXPECT_EQ(r.headers.get("Content-Encoding").value_or(""), c.encoding) << what;
    // Vary whenever the file has copies, whichever was sent; never for a file without.
    EXPECT_EQ(r.headers.get("Vary").value_or(""), c.path == "/favicon.svg" ? "" : "Accept-Encoding") << what;
    // The type belongs to the file, so it must be there whether or not a compressed copy was sent.
    EXPECT_TRUE(r.headers.get("Content-Type").has_value()) << what;
  }
}

// The extension is matched without regard to case, and unknown or missing ones fall back to plain
// binary.
TEST(StaticFiles, ContentTypesByExtension) {
  using morvel::assets::content_type_for;
  EXPECT_EQ(content_type_for("a/b.CSS"), "text/css");
  EXPECT_EQ(content_type_for("x.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("README"), "application/octet-stream");
  // The dot is in a directory name, so it must not be taken for the file's extension.
  EXPECT_EQ(content_type_for("dir.js/file"), "application/octet-stream");
  EXPECT_EQ(content_type_for("file.unknown"), "application/octet-stream");
}

// With an empty table there is no index.html to fall back on, so any path gets the built-in page,
// still with status 200.
TEST(StaticFiles, BuiltInPageWithoutTheClient) {
  const auto r = morvel::assets::serve_path({}, "/anything");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
  // No caching rule is sent with this page, unlike the table's files, which all carry one.
  EXPECT_FALSE(r.headers.get("Cache-Control").has_value());
  const auto body = std::get<morvel::http::StaticBytes>(r.body).data;
  // The size is pinned to the byte, so any change to the page's wording or markup has to be
  // matched here.
  EXPECT_EQ(body.size(), 256u);
  EXPECT_NE(body.find("The web app isn't built yet"), std::string_view::npos);
  EXPECT_NE(body.find("<code>scripts/deps</code>, rebuild and restart morvel"), std::string_view::npos) << body;
  EXPECT_NE(body.find("#1b1420"), std::string_view::npos);
  // The table built into this program is sorted, whatever it holds.
  const auto files = morvel::assets::web_files();
  // Checks the real table by the same order as the test one; an empty table passes too, so this
  // holds with or without the client.
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), [](const WebFile& a, const WebFile& b) { return a.path < b.path; }));
}

}  // namespace
