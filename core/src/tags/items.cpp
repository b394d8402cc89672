/*
 * Picks one tag of an opened file and copies its items into RawItems. Both entry points start with
 * choose, which goes by the container kind and sets at most one source in Chosen; the reader for
 * that kind of tag then does the copying. Tags are not merged: an item absent from the chosen tag
 * stays absent even if another tag of the file has it. FLAC covers are the exception, as the
 * file's own pictures come before those of the tag. The results are copies and do not depend on
 * the file staying open.
 */
#include "tags/items.hpp"

#include <charconv>
#include <initializer_list>

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "tags/aiff_text.hpp"

namespace morvel_core::tags::detail {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns an empty string into an absent item. The COMM text and field() do not go through here, so
// an item that is present but empty comes out of them as an empty string.
std::optional<std::string> utf8(const TagLib::String& s) {
  if (s.isEmpty()) return std::nullopt;
  return s.to8Bit(true);
}

Bytes bytes_of(const TagLib::ByteVector& v) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(v.data()),
               reinterpret_cast<const std::uint8_t*>(v.data()) + v.size());
}

// TagLib's common interface reports an unset year as 0.
std::optional<std::string> nonzero(unsigned int n) {
  if (n == 0) return std::nullopt;
  return std::to_string(n);
}

// ---- ID3v2 ----

std::optional<std::string> frame_text(const TagLib::ID3v2::Tag& tag, const char* id) {
  const auto& frames = tag.frameList(id);
  if (frames.isEmpty()) return std::nullopt;
  return utf8(frames.front()->toString());
}

RawItems id3v2_items(const TagLib::ID3v2::Tag& tag) {
  RawItems r;
  r.artist = frame_text(tag, "TPE1");
  r.title = frame_text(tag, "TIT2");
  r.album = frame_text(tag, "TALB");
  r.album_artist = frame_text(tag, "TPE2");
  r.subtitle = frame_text(tag, "TIT3");
  r.label = frame_text(tag, "TPUB");
  // TPUB is the one frame read for both, so label and publisher are the same for ID3v2, while
  // Vorbis comments can tell them apart.
  r.publisher = r.label;
  r.key = frame_text(tag, "TKEY");
  r.int_bpm = frame_text(tag, "TBPM");
  r.date = frame_text(tag, "TDRC");  // TagLib turns a 2.3 TYER into TDRC
  r.year = frame_text(tag, "TYER");
  // A tag may hold several COMM frames, told apart by their descriptions. The first one without a
  // description is taken and ends the search, even if its text is empty. The cast gives null for a
  // frame that TagLib keeps as another class.
  for (const auto* frame : tag.frameList("COMM")) {
    const auto* comm = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
    if (comm != nullptr && comm->description().isEmpty()) {
      r.comment = comm->text().to8Bit(true);
      break;
    }
  }
  if (const auto t = frame_text(tag, "TRCK")) r.track = leading_number(*t);
  if (const auto d = frame_text(tag, "TPOS")) r.disc = leading_number(*d);
  return r;
}

// A front cover wins wherever it stands in the list; otherwise the first picture is used. With a
// back cover followed by a front cover, `first` is set to the back cover and then replaced. If the
// picture settled on has no data the result is none, without trying another.
std::optional<Bytes> id3v2_cover(const TagLib::ID3v2::Tag& tag) {
  const TagLib::ID3v2::AttachedPictureFrame* first = nullptr;
  for (const auto* frame : tag.frameList("APIC")) {
    const auto* pic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (pic == nullptr) continue;
    if (pic->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) {
      first = pic;
      break;
    }
    if (first == nullptr) first = pic;
  }
  if (first == nullptr || first->picture().isEmpty()) return std::nullopt;
  return bytes_of(first->picture());
}

// ---- Vorbis comments ----

std::optional<std::string> field(const TagLib::Ogg::XiphComment& tag, std::initializer_list<const char*> names) {
  const auto& fields = tag.fieldListMap();
  for (const char* name : names) {
    const auto it = fields.find(name);
    if (it != fields.end() && !it->second.isEmpty()) return it->second.front().to8Bit(true);
  }
  return std::nullopt;
}

RawItems xiph_items(const TagLib::Ogg::XiphComment& tag) {
  RawItems r;
  r.artist = field(tag, {"ARTIST"});
  r.title = field(tag, {"TITLE"});
  r.album = field(tag, {"ALBUM"});
  r.album_artist = field(tag, {"ALBUMARTIST", "ALBUM ARTIST"});
  r.subtitle = field(tag, {"SUBTITLE"});
  r.label = field(tag, {"LABEL", "ORGANIZATION"});
  r.publisher = field(tag, {"PUBLISHER"});
  r.key = field(tag, {"INITIALKEY", "KEY"});
  r.bpm = field(tag, {"BPM"});
  r.date = field(tag, {"DATE"});
  r.year = field(tag, {"YEAR"});
  r.comment = field(tag, {"COMMENT"});
  r.description = field(tag, {"DESCRIPTION"});
  if (const auto t = field(tag, {"TRACKNUMBER"})) r.track = leading_number(*t);
  if (const auto d = field(tag, {"DISCNUMBER"})) r.disc = leading_number(*d);
  return r;
}

// Works for the picture list of a FLAC file and for that of a Vorbis comment, with the same
// preference as id3v2_cover.
std::optional<Bytes> flac_cover(const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  const TagLib::FLAC::Picture* first = nullptr;
  for (const auto* pic : pictures) {
    if (pic->type() == TagLib::FLAC::Picture::FrontCover) {
      first = pic;
      break;
    }
    if (first == nullptr) first = pic;
  }
  if (first == nullptr || first->data().isEmpty()) return std::nullopt;
  return bytes_of(first->data());
}

// ---- MP4 ----

// An item by its exact name, or a freeform "----:" item by its name ignoring case.
const TagLib::MP4::Item* mp4_item(const TagLib::MP4::Tag& tag, const char* name) {
  const auto& items = tag.itemMap();
  const auto it = items.find(name);
  // The exact lookup settles the usual case. Only names starting with "----:" go on to the slower
  // scan, because writers differ in the case of freeform names: a search for "initialkey" also
  // finds "INITIALKEY".
  if (it != items.end()) return &it->second;
  const TagLib::String wanted = TagLib::String(name).upper();
  if (!wanted.startsWith("----:")) return nullptr;
  for (const auto& [key, item] : items) {
    if (key.upper() == wanted) return &item;
  }
  return nullptr;
}

std::optional<std::string> mp4_text(const TagLib::MP4::Tag& tag, const char* name) {
  const auto* item = mp4_item(tag, name);
  if (item == nullptr) return std::nullopt;
  const auto list = item->toStringList();
  if (list.isEmpty()) return std::nullopt;
  return utf8(list.front());
}

RawItems mp4_items(const TagLib::MP4::Tag& tag) {
  RawItems r;
  r.artist = mp4_text(tag, "\251ART");
  r.title = mp4_text(tag, "\251nam");
  r.album = mp4_text(tag, "\251alb");
  r.album_artist = mp4_text(tag, "aART");
  r.subtitle = mp4_text(tag, "----:com.apple.iTunes:SUBTITLE");
  r.label = mp4_text(tag, "----:com.apple.iTunes:LABEL");
  r.key = mp4_text(tag, "----:com.apple.iTunes:initialkey");
  r.bpm = mp4_text(tag, "----:com.apple.iTunes:BPM");
  // The tmpo item holds a whole number, so it goes to int_bpm and stays apart from the text BPM
  // above, which can carry decimals. Zero counts as no tempo.
  if (const auto* tmpo = mp4_item(tag, "tmpo"); tmpo != nullptr && tmpo->toInt() > 0) {
    r.int_bpm = std::to_string(tmpo->toInt());
  }
  r.date = mp4_text(tag, "\251day");
  r.comment = mp4_text(tag, "\251cmt");
  // The pair is number and total, so 3 of 12 gives 3. The test for a positive value drops an unset
  // 0 and also keeps a negative number from turning into a huge unsigned one.
  if (const auto* trkn = mp4_item(tag, "trkn"); trkn != nullptr && trkn->toIntPair().first > 0) {
    r.track = static_cast<std::uint32_t>(trkn->toIntPair().first);
  }
  if (const auto* disk = mp4_item(tag, "disk"); disk != nullptr && disk->toIntPair().first > 0) {
    r.disc = static_cast<std::uint32_t>(disk->toIntPair().first);
  }
  return r;
}

std::optional<Bytes> mp4_cover(const TagLib::MP4::Tag& tag) {
  const auto* covr = mp4_item(tag, "covr");
  if (covr == nullptr) return std::nullopt;
  const auto list = covr->toCoverArtList();  // MP4 pictures carry no type: the first one counts
  if (list.isEmpty() || list.front().data().isEmpty()) return std::nullopt;
  return bytes_of(list.front().data());
}

// ---- Other tags (ID3v1, APE, RIFF INFO), through TagLib's common interface ----

RawItems common_items(const TagLib::Tag& tag) {
  RawItems r;
  r.artist = utf8(tag.artist());
  r.title = utf8(tag.title());
  r.album = utf8(tag.album());
  r.comment = utf8(tag.comment());
  r.year = nonzero(tag.year());
  // Zero means that the tag has no track number. This interface offers no disc number, so disc
  // stays absent.
  if (tag.track() > 0) r.track = tag.track();
  return r;
}

RawItems aiff_items(const AiffText& text) {
  RawItems r;
  r.title = text.name;
  r.artist = text.author;
  r.comment = text.annotation;
  return r;
}

// Which tag of the file is read: the primary kind for the container, else the first one present.
struct Chosen {
  // At most one of these members is set. The pointers belong to the opened file and are valid only
  // as long as it is.
  const TagLib::ID3v2::Tag* id3v2 = nullptr;
  // Not const, because primary_cover calls pictureList() on it, which TagLib does not declare
  // const.
  TagLib::Ogg::XiphComment* xiph = nullptr;
  const TagLib::MP4::Tag* mp4 = nullptr;
  const TagLib::Tag* common = nullptr;
  bool aiff_text = false;
};

// The casts are unchecked, so o.kind must match the real class of o.file. The has...Tag() tests
// come before the accessors because TagLib can hand out an empty tag object for a tag the file
// lacks; taking that one would hide the next tag in the order.
Chosen choose(Opened& o) {
  Chosen c;
  switch (o.kind) {
    case Container::mpeg: {
      auto& f = static_cast<TagLib::MPEG::File&>(*o.file);
      if (f.hasID3v2Tag()) c.id3v2 = f.ID3v2Tag();
      else if (f.hasAPETag()) c.common = f.APETag();
      else if (f.hasID3v1Tag()) c.common = f.ID3v1Tag();
      break;
    }
    case Container::flac: {
      auto& f = static_cast<TagLib::FLAC::File&>(*o.file);
      if (f.hasXiphComment()) c.xiph = f.xiphComment();
      else if (f.hasID3v2Tag()) c.id3v2 = f.ID3v2Tag();
      else if (f.hasID3v1Tag()) c.common = f.ID3v1Tag();
      break;
    }
    case Container::wav: {
      auto& f = static_cast<TagLib::RIFF::WAV::File&>(*o.file);
      if (f.hasID3v2Tag()) c.id3v2 = f.ID3v2Tag();
      else if (f.hasInfoTag()) c.common = f.InfoTag();
      break;
    }
    case Container::aiff: {
      auto& f = static_cast<TagLib::RIFF::AIFF::File&>(*o.file);
      // The text chunks are only marked here and read later by primary_items, so that looking for
      // a cover does not walk the file's chunks.
      if (f.hasID3v2Tag()) c.id3v2 = f.tag();
      else c.aiff_text = true;
      break;
    }
    case Container::mp4: {
      auto& f = static_cast<TagLib::MP4::File&>(*o.file);
      if (f.hasMP4Tag()) c.mp4 = f.tag();
      break;
    }
    case Container::ogg_vorbis:
    case Container::opus:
    case Container::speex:
      // Null if the file has no tag or one of another class; the callers then find no source and
      // return nothing.
      c.xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(o.file->tag());
      break;
    case Container::ape:
    case Container::mpc:
    case Container::wavpack:
      c.common = o.file->tag();
      break;
  }
  return c;
}

}  // namespace

// from_chars stops at the first character that is not a digit, so "3/12" gives 3 and " 07" gives
// 7. It skips no blanks itself, hence the loop. Text without a leading digit, such as "A1" or
// "-3", gives none, and so does a number above 4,294,967,295.
std::optional<std::uint32_t> leading_number(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  std::uint32_t value = 0;
  const auto parsed = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (parsed.ec != std::errc()) return std::nullopt;
  return value;
}

RawItems primary_items(Opened& opened) {
  const Chosen c = choose(opened);
  if (c.id3v2 != nullptr) return id3v2_items(*c.id3v2);
  if (c.xiph != nullptr) return xiph_items(*c.xiph);
  if (c.mp4 != nullptr) return mp4_items(*c.mp4);
  if (c.common != nullptr) return common_items(*c.common);
  if (c.aiff_text) return aiff_items(read_aiff_text(*opened.stream));
  return {};
}

std::optional<std::vector<std::uint8_t>> primary_cover(Opened& opened) {
  const Chosen c = choose(opened);
  // FLAC keeps pictures in blocks of their own, outside the tags, so they are looked at whatever
  // choose found, even nothing. Only if they give no cover does the chosen tag get its turn.
  if (opened.kind == Container::flac) {
    auto& f = static_cast<TagLib::FLAC::File&>(*opened.file);
    if (auto cover = flac_cover(f.pictureList())) return cover;
  }
  if (c.id3v2 != nullptr) return id3v2_cover(*c.id3v2);
  if (c.xiph != nullptr) return flac_cover(c.xiph->pictureList());
  if (c.mp4 != nullptr) return mp4_cover(*c.mp4);
  // Reached for tags read through the common interface, for AIFF text chunks and for files without
  // a tag: no cover is looked for in these.
  return std::nullopt;
}

}  // namespace morvel_core::tags::detail
