#pragma once
// A file's stamp: its size and whole-second modification time, as a scan records it, as the tag
// writer records it after a write, and as a keep records the copy it made. A stamp that moved
// says "look at the file again", never "somebody changed its tags": only the tags decide that.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace morvel_core::db {

struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds; a time before 1970 counts as 0

  bool operator==(const FileStamp&) const = default;
};

// The stamp of a file as `stat` describes it.
FileStamp stamp_of(const struct stat& st);

// The stamp of the file the path names (a symbolic link itself, never its target); none when
// nothing or no regular file is there, or it can't be looked at.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// How many seconds apart two mtimes of one file may be and still be the same time on the file
// system that holds it: 2 on FAT and exFAT, which keep even seconds, else 1 (whole seconds).
// `fd` is any open file or folder of that file system; 1 when it can't be told.
std::int64_t time_granularity(int fd);
std::int64_t time_granularity(const std::filesystem::path& path);

// The same stamp at the file system's granularity: the same size, and mtimes less than
// `granularity` seconds apart.
bool same_stamp(const FileStamp& a, const FileStamp& b, std::int64_t granularity);

}  // namespace morvel_core::db
