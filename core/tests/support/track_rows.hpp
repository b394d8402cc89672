#pragma once
// Track rows written straight into a test database.

#include <cstdint>
#include <optional>
#include <string>

#include "morvel_core/db.hpp"

namespace morvel_test {

struct TrackRow {
  std::string id;
  std::string path;
  std::string folder = "Library";
  std::string role = "library";
  std::string state = "ok";
  std::optional<std::string> batch;
  std::optional<std::string> release_dir;
  std::optional<std::string> rel_path;
  std::optional<std::string> source_path;
  std::optional<std::string> genre_code;
  std::int32_t energy = 0;
  std::string labels;
  bool to_confirm = false;
  std::optional<std::string> original_album;
  std::optional<std::string> foreign_tag;
};

// A row of the given role and state; the other members are set on the result.
inline TrackRow track(std::string id, std::string path, std::string role = "library", std::string state = "ok") {
  TrackRow r;
  r.id = std::move(id);
  r.path = std::move(path);
  r.folder = role == "inbox" ? "In" : "Library";
  r.role = std::move(role);
  r.state = std::move(state);
  return r;
}

inline morvel_core::db::Connection memory_db() {
  auto c = morvel_core::db::Connection::open_file(":memory:");
  morvel_core::db::init(c);
  return c;
}

inline void insert(morvel_core::db::Connection& c, const TrackRow& r) {
  c.prepare(
       "INSERT INTO tracks (id, path, size, mtime, format, folder, role, state, batch, release_dir, rel_path, "
       "source_path, genre_code, energy, labels, to_confirm, original_album, foreign_tag, first_seen_at) "
       "VALUES (?1, ?2, 100, 50, 'mp3', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 1000)")
      .bind_all(r.id, r.path, r.folder, r.role, r.state, r.batch, r.release_dir, r.rel_path, r.source_path,
                r.genre_code, r.energy, r.labels, r.to_confirm, r.original_album, r.foreign_tag)
      .run();
}

// One text column of a track ("" for NULL), or "<none>" when there is no such row.
inline std::string column(morvel_core::db::Connection& c, const std::string& id, const std::string& name) {
  auto st = c.prepare("SELECT COALESCE(CAST(" + name + " AS TEXT), '') FROM tracks WHERE id = ?1");
  st.bind(1, id);
  return st.step() ? st.row().get<std::string>(0) : "<none>";
}

// A library file as the scanner hands it over, in batch 20261019.
inline morvel_core::db::ScannedFile library_file(const std::string& path) {
  morvel_core::db::ScannedFile f;
  f.path = path;
  f.stamp.size = 1000;
  f.stamp.mtime = 50;
  f.format = "mp3";
  f.folder = "Library";
  f.role = "library";
  f.batch = "20261019";
  f.rel_path = "20261019/a.mp3";
  f.artist = "Artist";
  f.title = "Title";
  return f;
}

inline std::int64_t count(morvel_core::db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  st.step();
  return st.row().get<std::int64_t>(0);
}

}  // namespace morvel_test
