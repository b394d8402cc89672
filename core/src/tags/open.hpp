#pragma once
// Opening an audio file with the TagLib container that its extension names.

#include <filesystem>
#include <memory>
#include <optional>

#include <taglib/tfile.h>

#include "tags/fd_stream.hpp"

namespace morvel_core::tags::detail {

enum class Container { mpeg, flac, wav, aiff, mp4, ogg_vorbis, opus, speex, ape, mpc, wavpack };

// The container for a path's extension (ASCII case ignored), or none for other extensions.
std::optional<Container> container_of(const std::filesystem::path& path);

struct Opened {
  // Declared in this order so that the file, which reads through the stream, goes first.
  std::unique_ptr<FdStream> stream;
  std::unique_ptr<TagLib::File> file;
  Container kind;
};

// Opens and parses the file. With `properties`, the audio properties are read too (and required).
// Throws TagReadError for an unsupported extension, an unopenable file or one TagLib can't parse.
Opened open_audio(const std::filesystem::path& path, bool properties);

}  // namespace morvel_core::tags::detail
