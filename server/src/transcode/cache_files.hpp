#pragma once
// What the transcode cache may treat as its own: the names it gives its files, and whether a
// converted file under such a name is whole. A conversion records its byte count with the file
// (an extended attribute, which the rename to its cache name carries along) once ffmpeg has
// finished it; only a file whose size is the recorded one is served, anything else (cut short,
// grown, or never recorded) is converted again.

#include <cstdint>
#include <string_view>

namespace morvel::transcode {

enum class CacheFileKind {
  foreign,    // anything else: never read as a conversion, never deleted
  converted,  // 16 lower-case hexadecimal digits + ".mp3" or ".m4a"
  partial,    // 16 lower-case hexadecimal digits + ".part": a conversion being written
};

CacheFileKind cache_file_kind(std::string_view file_name);

// Records the open, finished conversion's size as its whole size. Returns the error number when
// the file system can't keep the record (the conversion can then be sent once, never reused).
int record_whole(int fd);

// Whether the open regular file is a whole conversion: its size is the one recorded.
bool is_whole(int fd);

}  // namespace morvel::transcode
