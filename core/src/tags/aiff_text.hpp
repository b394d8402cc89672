#pragma once
// The AIFF text chunks NAME, AUTH and ANNO, which TagLib does not read.

#include <optional>
#include <string>

#include "tags/fd_stream.hpp"

namespace morvel_core::tags::detail {

struct AiffText {
  std::optional<std::string> name;        // NAME: the title
  std::optional<std::string> author;      // AUTH: the artist
  std::optional<std::string> annotation;  // the first ANNO: a comment

  bool empty() const { return !name && !author && !annotation; }
};

// Walks the FORM's chunks (bounded by the file's size); texts that are not UTF-8 are read as
// Latin-1. A file that is not a FORM AIFF/AIFC gives nothing.
AiffText read_aiff_text(const FdStream& stream);

}  // namespace morvel_core::tags::detail
