#pragma once
// Reading what the library stores about one audio file: its playing time and descriptive tags,
// with a mix name split off the title and a file-name guess for files without a title; and the
// embedded front-cover picture.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel_core::tags {

struct FileTags {
  std::optional<std::int64_t> duration_ms;
  std::optional<double> bpm;
  std::optional<std::string> artist;
  std::optional<std::string> title;
  std::optional<std::string> mix;
  std::optional<std::string> label;
  std::optional<std::string> musical_key;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<std::string> comment;
  std::optional<std::int32_t> year;
  std::optional<std::uint32_t> track_no;
  std::optional<std::uint32_t> disc_no;

  bool operator==(const FileTags&) const = default;
};

// A file that cannot be opened, is not a supported audio format, or whose tags or audio
// properties cannot be parsed. what() names the file and the problem.
class TagReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the tags and playing time of one audio file; the container is chosen by the file's
// extension (ignoring ASCII case). Throws TagReadError.
FileTags read(const std::filesystem::path& path);

// Artist, title and track number guessed from the file name ("01 - Artist - Title.mp3");
// `title` is always set.
FileTags from_file_name(const std::filesystem::path& path);

// The bytes of the embedded front cover (else the first embedded picture), or none.
std::optional<std::vector<std::uint8_t>> front_cover(const std::filesystem::path& path);

// Trimmed of surrounding white space; none when nothing remains.
std::optional<std::string> clean(std::optional<std::string_view> text);

// The mix rule: "Song (feat. X) (Radio Edit)" -> {"Song (feat. X)", "Radio Edit"}; none when
// no bracketed group at the end of the title holds a mix word.
std::optional<std::pair<std::string, std::string>> split_mix(std::string_view title);

}  // namespace morvel_core::tags
