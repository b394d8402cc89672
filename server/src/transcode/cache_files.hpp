#pragma once
// What the transcode cache may treat as its own: the names it gives its files, and whether a
// converted file under such a name reads as whole (a file cut short is converted again, never sent).

#include <string_view>

namespace morvel::transcode {

enum class CacheFileKind {
  foreign,    // anything else: never read as a conversion, never deleted
  converted,  // 16 lower-case hexadecimal digits + ".mp3" or ".m4a"
  partial,    // 16 lower-case hexadecimal digits + ".part": a conversion being written
};

CacheFileKind cache_file_kind(std::string_view file_name);

// Whether the open regular file holds a whole conversion: not empty, and its own length records
// (an MP3's Info/Xing byte count after its ID3v2 tag; the boxes of an MP4) fit in the file. An MP3
// without such a record counts as whole when it begins with a frame. Reads a few hundred bytes.
bool looks_complete(int fd, bool mp3);

}  // namespace morvel::transcode
