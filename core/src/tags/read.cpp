/*
 * Turns the tags of an audio file into a FileTags, and fetches its front cover. read() opens the
 * file, maps the raw items with from_items and adds the duration; only then does it fill gaps,
 * first from the file name and then by splitting the title. The helpers reduce unusable values to
 * an empty optional, which is what the gap filling tests for.
 */
#include <charconv>
#include <cmath>
#include <exception>

#include <taglib/audioproperties.h>

#include "morvel_core/tags.hpp"
#include "morvel_core/text.hpp"
#include "tags/items.hpp"
#include "tags/open.hpp"

namespace morvel_core::tags {

namespace {

// The whole trimmed text must be one number: "128.5" is accepted, while "128 BPM" stops short of
// the end and gives none.
std::optional<double> parse_bpm(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = text::trim(*text);
  double value = 0;
  const auto parsed = std::from_chars(t.data(), t.data() + t.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != t.data() + t.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", and a NaN would pass the `<= 0` test.
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

// Trailing text is allowed here, so "2019-05-17" stops at the hyphen and gives 2019. "0000" and
// numbers too large for 32 bits give none.
std::optional<std::int32_t> parse_year(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = text::trim(*text);
  std::int32_t value = 0;
  const auto parsed = std::from_chars(t.data(), t.data() + t.size(), value);
  if (parsed.ec != std::errc() || value <= 0) return std::nullopt;
  return value;
}

std::optional<std::string> first_of(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (auto x = clean(a)) return x;
  return clean(b);
}

std::optional<std::uint32_t> positive(std::optional<std::uint32_t> n) {
  if (n && *n > 0) return n;
  return std::nullopt;
}

FileTags from_items(const detail::RawItems& r) {
  FileTags t;
  t.artist = clean(r.artist);
  t.title = clean(r.title);
  t.mix = clean(r.subtitle);
  t.label = first_of(r.label, r.publisher);
  t.musical_key = clean(r.key);
  t.album = clean(r.album);
  t.album_artist = clean(r.album_artist);
  // The first description-less comment decides, even when it is blank; DESCRIPTION only
  // stands in when there is no such comment at all.
  t.comment = r.comment ? clean(r.comment) : clean(r.description);
  t.bpm = parse_bpm(first_of(r.bpm, r.int_bpm));
  t.year = parse_year(clean(r.date));
  if (!t.year) t.year = parse_year(clean(r.year));
  t.track_no = positive(r.track);
  t.disc_no = positive(r.disc);
  return t;
}

}  // namespace

FileTags read(const std::filesystem::path& path) {
  FileTags t;
  try {
    auto opened = detail::open_audio(path, true);
    t = from_items(detail::primary_items(opened));
    const auto ms = opened.file->audioProperties()->lengthInMilliseconds();
    if (ms > 0) t.duration_ms = ms;
  } catch (const TagReadError&) {
    // Passed on unchanged, so that the handler below does not wrap its message a second time.
    throw;
  } catch (const std::exception& e) {
    // TagLib itself does not throw, but allocation can fail on a hostile size field.
    throw TagReadError(text::path_text(path) + ": can't read its tags: " + e.what());
  }

  // Only a missing title brings in the file name; a missing artist beside a tagged title stays
  // missing.
  if (!t.title) {
    const FileTags guess = from_file_name(path);
    t.title = guess.title;
    if (!t.artist) t.artist = guess.artist;
    if (!t.track_no) t.track_no = guess.track_no;
  }
  // Comes after the guess so that a title taken from the file name is split too.
  if (!t.mix && t.title) {
    if (auto split = split_mix(*t.title)) {
      t.title = std::move(split->first);
      t.mix = std::move(split->second);
    }
  }
  return t;
}

std::optional<std::vector<std::uint8_t>> front_cover(const std::filesystem::path& path) {
  try {
    // A cover needs no audio properties, so unusable ones do not hide it.
    auto opened = detail::open_audio(path, false);
    return detail::primary_cover(opened);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace morvel_core::tags
