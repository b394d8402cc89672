#pragma once
// Opening the track database and bringing its schema to the current version.

#include <string>

#include "morvel_core/db/sqlite.hpp"

namespace morvel_core::db {

// The schema version (SQLite's user_version) that the migrations end at.
inline constexpr int schema_version = 20;

// Creates the file's missing parent folders, opens (creating when needed) the database and runs
// init on it. Throws std::filesystem::filesystem_error for a folder that cannot be created and
// DbError for SQLite's failures; the connection is closed on failure.
Connection open(const std::string& path);

// A read-only connection to a database that `open` made current: the writer's page cache and
// memory-map settings and our SQL functions. (Each connection keeps its own copy of the hidden-rows
// table, made at its first list.) Throws DbError when the file can't be opened.
Connection open_reader(const std::string& path);

// Sets WAL journal mode and foreign keys, then applies the migrations the file still lacks, each
// in a transaction of its own. A file whose version is newer than ours is left unchanged.
void init(Connection& conn);

// Makes every index of `tracks` other than the unique ones on id and path, where missing.
// Nothing is done to a file whose version isn't ours.
void build_track_indexes(Connection& conn);
// Drops those same indexes; build_track_indexes makes them again (see TrackIndexPause).
void drop_track_indexes(Connection& conn);

// The file's user_version.
int user_version(Connection& conn);

}  // namespace morvel_core::db
