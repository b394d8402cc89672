#pragma once
// The five containers and what happens to the tags inside each.

#include <optional>
#include <string_view>

#include "morvel_core/tagwrite.hpp"
#include "tags/fd_stream.hpp"

namespace morvel_core::tagwrite {

enum class Container { Aiff, Flac, Mpeg, Wav, Mp4 };

// "aif"/"aiff", "flac", "mp3", "wav", "m4a"; none for anything else.
std::optional<Container> container_of(std::string_view format);

// Parses the open file as `container`, makes sure it has the tag that receives Album, Genre and
// Comment, applies `tags` and saves the tags into the file (ID3v2 as version 2.3 when the file had
// no ID3v2 tag or a 2.3 one, else 2.4; other tags are kept). Throws TagWriteError: Parse, Encode,
// or Io when the stream failed.
void save(tags::detail::FdStream& stream, Container container, const AlbumTags& tags);

// The three tags of the open file, from the tag kind that `save` writes.
WrittenTags read(tags::detail::FdStream& stream, Container container);

}  // namespace morvel_core::tagwrite
