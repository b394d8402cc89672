#pragma once
// The raw items of a file's primary tag, before the rules of `read` are applied.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tags/open.hpp"

namespace morvel_core::tags::detail {

struct RawItems {
  std::optional<std::string> artist, title, album, album_artist, subtitle, label, publisher, key;
  std::optional<std::string> bpm, int_bpm, date, year;
  std::optional<std::string> comment;      // the first comment item without a description
  std::optional<std::string> description;  // Vorbis DESCRIPTION; used only when there is no comment
  std::optional<std::uint32_t> track, disc;
};

// The items of the primary tag (else the first tag the file has); all absent without a tag.
RawItems primary_items(Opened& opened);

// The data of the front cover of the primary tag (else its first picture), or none.
std::optional<std::vector<std::uint8_t>> primary_cover(Opened& opened);

// The leading decimal number of a text such as "3/12" or "2024-05-01", or none.
std::optional<std::uint32_t> leading_number(const std::string& text);

}  // namespace morvel_core::tags::detail
