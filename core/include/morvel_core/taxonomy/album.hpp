#pragma once
// The Album tag: "09 DNB.LIQ E4 Drum & Bass (Liquid)" = family number, code, optional energy
// word, display name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel_core::taxonomy {

struct ParsedTag {
  std::string code;  // as written: "DNB" or "DNB.LIQ"
  std::string name;  // the name words joined by single spaces
  int family = 0;    // 0 to 99
  int energy = 0;    // 1 to 5, or 0 for none

  bool operator==(const ParsedTag&) const = default;
};

// None when the text is not an Album tag.
std::optional<ParsedTag> parse_tag(std::string_view text);

// "{family:02} {code}[ E{energy}] {name}"; checks nothing.
std::string render_album(std::string_view code, std::string_view name, int family, int energy);

// What an Album text means for a track.
struct AlbumRead {
  enum class Kind { Known, Foreign, NotTag };

  Kind kind = Kind::NotTag;
  std::string code;                 // Known: a code that resolves; Foreign: the code as written
  std::vector<std::string> labels;  // labels an older code implied (known labels only)
  int energy = 0;                   // Known only: the tag's energy, 0 for none

  static AlbumRead known(std::string code, std::vector<std::string> labels, int energy) {
    return {Kind::Known, std::move(code), std::move(labels), energy};
  }
  static AlbumRead foreign(std::string code, std::vector<std::string> labels) {
    return {Kind::Foreign, std::move(code), std::move(labels), 0};
  }
  static AlbumRead not_tag() { return {}; }

  bool operator==(const AlbumRead&) const = default;
};

}  // namespace morvel_core::taxonomy
