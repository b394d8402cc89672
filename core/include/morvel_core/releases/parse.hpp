#pragma once
// Reading a release folder's name: "Artist - Title (2019) [FLAC]", "Artist-Title-WEB-2021", ...
// Pure functions of their text; none of them fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel_core::releases {

// What a release folder's name says about its release.
struct ParsedName {
  std::string title;                  // empty only when the whole name is empty or white space
  std::vector<std::string> tags;      // format tags in the order found, each once ("WEB", "FLAC", "320", ...)
  std::optional<std::string> artist;  // the first of two or more " - " parts, various-artists forms unified
  std::optional<std::int32_t> year;   // 1900 to 2099

  bool operator==(const ParsedName&) const = default;
};

// Splits a folder name into title, artist, year and format tags. Bytes that are not valid UTF-8 are
// read as U+FFFD.
ParsedName parse_release_name(std::string_view name);

// The normal form of a format word ("-flac-" -> "FLAC", "V0" -> "320", "vinylrip" -> "Vinyl",
// "2cd" -> "2CD"), or none when the word is not a format tag.
std::optional<std::string> format_tag(std::string_view word);

// The year written as exactly four ASCII digits from 1900 to 2099 (white space around allowed).
std::optional<std::int32_t> as_year(std::string_view text);

// "Various Artists" for "VA", "V/A", "V.A.", "Various" and "Various Artists" in any case; any other
// text comes back unchanged.
std::string various(std::string_view artist);

}  // namespace morvel_core::releases
