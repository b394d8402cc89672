#pragma once
// A small world for keep and undo tests: an Inbox and a Library folder in a temporary
// directory, the configuration that names them, and file operations that fail on request.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/transfer.hpp"
#include "support/temp_dir.hpp"

namespace morvel_test {

struct CurationWorld {
  TempDir dir;
  std::filesystem::path inbox = dir / "Inbox";
  std::filesystem::path library = dir / "Library";

  CurationWorld() {
    std::filesystem::create_directories(inbox);
    std::filesystem::create_directories(library);
  }

  // The configuration with `inbox_extra` added to the [inbox] table.
  morvel_core::config::Config config(std::string_view inbox_extra = "") const {
    using morvel_core::config::toml_quote;
    const std::string text = "auth = { mode = \"none\" }\n"
                             "[[folder]]\nname = \"In\"\nrole = \"inbox\"\npath = " + toml_quote(inbox.string()) +
                             "\n[[folder]]\nname = \"Lib\"\nrole = \"library\"\npath = " +
                             toml_quote(library.string()) + "\n[inbox]\nkeep_to = \"Lib\"\n" +
                             std::string(inbox_extra);
    return morvel_core::config::Config::parse(text, dir / "config" / "config.toml", dir.path());
  }
};

// A track row as a scan would have made it for a file in one of the world's folders, and the
// file itself when `content` is given. Returns the track id.
inline std::string add_track(morvel_core::db::Connection& conn, const CurationWorld& w, const std::filesystem::path& path,
                             std::optional<std::string> content = "audio",
                             const std::function<void(morvel_core::db::ScannedFile&)>& edit = {}) {
  const bool inbox = morvel_core::config::path_starts_with(path, w.inbox);
  const auto base = inbox ? w.inbox : w.library;
  morvel_core::db::ScannedFile f;
  f.path = path.string();
  f.stamp.size = 5;
  f.stamp.mtime = 100;
  f.format = "mp3";
  f.folder = inbox ? "In" : "Lib";
  f.role = inbox ? "inbox" : "library";
  f.rel_path = std::filesystem::relative(path, base).string();
  if (inbox && f.rel_path.find('/') != std::string::npos) f.release_dir = f.rel_path.substr(0, f.rel_path.find('/'));
  if (edit) edit(f);
  morvel_core::db::upsert_scanned(conn, f, 1000);
  if (content) w.dir.write(std::filesystem::relative(path, w.dir.path()), *content);
  auto st = conn.prepare("SELECT id FROM tracks WHERE path = ?1");
  st.bind(1, f.path);
  st.step();
  return st.row().get<std::string>(0);
}

// Runs one SQL statement with text parameters.
inline void sql(morvel_core::db::Connection& conn, std::string_view text, const std::vector<std::string>& params = {}) {
  auto st = conn.prepare(text);
  for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 1, params[i]);
  st.run();
}

// One text or NULL value of a track's column.
inline std::optional<std::string> column_or_null(morvel_core::db::Connection& conn, const std::string& id, std::string_view name) {
  auto st = conn.prepare("SELECT CAST(" + std::string(name) + " AS TEXT) FROM tracks WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return st.row().get<std::optional<std::string>>(0);
}

// Bytes that differ from file to file.
inline std::string content_of(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919 + seed * 31 + (i >> 9)) & 0xff);
  return s;
}

// The real file system with a hook before each operation: a hook that returns an error makes
// the operation fail with it without running.
class FaultFs : public morvel_core::transfer::Fs {
 public:
  using Path = std::filesystem::path;
  std::function<std::error_code(const Path& from, const Path& to)> before_rename;
  std::function<std::error_code(const Path& from, const Path& to)> before_copy;
  std::function<void(const Path& from, const Path& to)> after_copy;
  std::function<std::error_code(const Path& path)> before_remove;
  std::function<std::error_code(const Path& path)> before_hash;
  std::atomic<int> copies{0};

  std::error_code rename(const Path& from, const Path& to) override {
    if (before_rename) {
      if (auto ec = before_rename(from, to)) return ec;
    }
    return real_.rename(from, to);
  }
  std::error_code copy(const Path& from, const Path& to, morvel_core::transfer::Digest& read) override {
    ++copies;
    if (before_copy) {
      if (auto ec = before_copy(from, to)) return ec;
    }
    auto ec = real_.copy(from, to, read);
    if (!ec && after_copy) after_copy(from, to);
    return ec;
  }
  std::error_code remove_file(const Path& path) override {
    if (before_remove) {
      if (auto ec = before_remove(path)) return ec;
    }
    return real_.remove_file(path);
  }
  std::error_code sync_dir(const Path& dir) override { return real_.sync_dir(dir); }
  std::error_code hash(const Path& path, morvel_core::transfer::Digest& out) override {
    if (before_hash) {
      if (auto ec = before_hash(path)) return ec;
    }
    return real_.hash(path, out);
  }

 private:
  morvel_core::transfer::RealFs real_;
};

inline std::error_code os_error(int e) { return {e, std::system_category()}; }

// Whether a name is one of the transfer's temporary files.
inline bool is_temp_name(const std::filesystem::path& p) {
  const auto name = p.filename().string();
  return name.size() > 11 && name.compare(name.size() - 11, 11, ".morvel-tmp") == 0;
}

}  // namespace morvel_test
