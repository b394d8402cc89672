#pragma once
// A file's stamp: what a version-control index keeps of a file (its device and inode, size,
// modification time and change time), as a scan records it, as the tag writer records it after a
// write, and as a keep records the copy it made. A stamp that moved says "look at the file again",
// never "somebody changed its tags": only the tags decide that.
//
// The change time gives away an in-place change that keeps the size and puts the modification time
// back. A change made within the same tick of the file system's clock as the stamp was taken leaves
// the times as they were: such a stamp can't vouch for the file (it is `racy`), and a file found
// with it is read again, once, to see whether anything changed.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace morvel_core::db {

struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime = 0;   // Unix seconds; a time before 1970 counts as 0
  std::int64_t ctime = 0;   // Unix seconds of the last change of the file or its attributes
  std::int64_t device = 0;  // 0: not known (a stamp recorded before these were)
  std::int64_t inode = 0;
  // Taken within its own change's tick: a change right after it may have left it as it is.
  bool racy = false;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of a file as `stat` describes it now (for comparing with a recorded stamp).
FileStamp stamp_of(const struct stat& st);

// The same, to be recorded: `taken_at` is stamp_clock() read before the `stat`, `granularity` that
// of the file's file system (time_granularity).
FileStamp stamp_of(const struct stat& st, std::int64_t taken_at, std::int64_t granularity);

// The stamp to record of the file the path names (a symbolic link itself, never its target); none
// when nothing or no regular file is there, or it can't be looked at.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// The clock the file system stamps changes with, in Unix seconds: read it before the `stat` whose
// stamp is to be recorded.
std::int64_t stamp_clock();

// How many seconds apart two times of one file may be and still be the same time on the file
// system that holds it: 2 on FAT, which keeps even seconds, else 1 (whole seconds). `fd` is any
// open file or folder of that file system; 1 when it can't be told.
std::int64_t time_granularity(int fd);
std::int64_t time_granularity(const std::filesystem::path& path);

// How a file found now stands against the stamp recorded of it.
enum class StampMatch {
  same,     // the file as recorded
  unsure,   // all the recorded stamp can tell matches, but it can't vouch for the file (racy,
            // recorded before change times were, or on a volume mounted again with another
            // device number): the file is to be read again
  changed,  // another file, or the file changed since
};

// `recorded` against `now` (a stamp taken now, racy or not) at the file system's granularity.
StampMatch compare(const FileStamp& recorded, const FileStamp& now, std::int64_t granularity);

namespace detail {
// The granularity of a file system of this kind (statfs's f_type on Linux).
std::int64_t granularity_of_type(long type);
}  // namespace detail

// compare() gives same.
bool same_stamp(const FileStamp& recorded, const FileStamp& now, std::int64_t granularity);

// Whether a file with this stamp may still be being written by somebody, as a scan judges it: it
// was modified less than `settle_seconds` before `now` (Unix seconds), or a little after it (a
// time far ahead is a clock set wrong, not a write in progress).
bool still_settling(const FileStamp& stamp, std::int64_t now, std::uint64_t settle_seconds);

}  // namespace morvel_core::db
