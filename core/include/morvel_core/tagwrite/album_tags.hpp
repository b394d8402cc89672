#pragma once
// What a tag write puts into a file's Album, Genre and Comment tags.

#include <optional>
#include <string>

namespace morvel_core::tagwrite {

// album: absent removes the Album tag. genre: absent leaves the Genre tag as it is. comment:
// absent leaves the Comment as it is, the empty text removes it.
struct AlbumTags {
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::string> comment;

  bool operator==(const AlbumTags&) const = default;
};

}  // namespace morvel_core::tagwrite
