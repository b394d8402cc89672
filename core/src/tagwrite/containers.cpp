// Parsing and saving each container with the metadata library.

#include "tagwrite/containers.hpp"

#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <vector>

#include "morvel_core/tags.hpp"
#include "tags/aiff_text.hpp"
#include "tags/fd_stream.hpp"
#include "tags/mpeg_check.hpp"
#include "tagwrite/fields.hpp"

namespace morvel_core::tagwrite {
namespace {

using tags::detail::FdStream;
using detail::written_of;

// An AIFF file with access to its chunks, for the annotation the library does not write.
class AiffFile final : public TagLib::RIFF::AIFF::File {
 public:
  explicit AiffFile(TagLib::IOStream* stream) : TagLib::RIFF::AIFF::File(stream, false) {}

  // Keeps the ANNO chunks in step with the Comment, as the INFO list of a WAV file is: the first
  // one takes the comment and any further ones go; the empty comment removes them all. A file
  // without ANNO chunks gets none.
  void set_annotation(const std::string& comment) {
    std::vector<unsigned int> annotations;
    for (unsigned int i = 0; i < chunkCount(); ++i) {
      if (chunkName(i) == "ANNO") annotations.push_back(i);
    }
    if (annotations.empty()) return;
    // From the last one back, so that the earlier indexes stay valid.
    for (auto it = annotations.rbegin(); it != annotations.rend(); ++it) {
      if (*it != annotations.front() || comment.empty()) removeChunk(*it);
    }
    if (!comment.empty()) {
      setChunkData(annotations.front(), TagLib::ByteVector(comment.data(), static_cast<unsigned int>(comment.size())));
    }
  }
};

void check_stream(const FdStream& stream) {
  if (stream.error()) throw TagWriteError::io(stream.error());
}

// The AIFF text chunks as the properties they stand for (as the tag reader sees them); empty when
// there are none.
TagLib::PropertyMap aiff_text_properties(const FdStream& stream) {
  const tags::detail::AiffText text = tags::detail::read_aiff_text(stream);
  check_stream(stream);
  TagLib::PropertyMap out;
  const auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) out[key].append(TagLib::String(*value, TagLib::String::UTF8));
  };
  add("TITLE", text.name);
  add("ARTIST", text.author);
  add("COMMENT", text.annotation);
  return out;
}

TagLib::ID3v2::FrameFactory* frames() { return TagLib::ID3v2::FrameFactory::instance(); }

// The version an ID3v2 tag is saved as: 2.3 for a new tag or a 2.3 one, 2.4 otherwise.
TagLib::ID3v2::Version version_for(bool had_tag, const TagLib::ID3v2::Tag* tag) {
  if (!had_tag || tag == nullptr || tag->header()->majorVersion() == 3) return TagLib::ID3v2::v3;
  return TagLib::ID3v2::v4;
}

void check_parsed(const FdStream& stream, const TagLib::File& file, const char* kind) {
  check_stream(stream);
  if (!file.isValid()) throw TagWriteError::parse(std::string("not a valid ") + kind + " file");
}

void check_saved(const FdStream& stream, bool saved, const char* kind) {
  check_stream(stream);
  if (!saved) throw TagWriteError::encode(std::string("the ") + kind + " file's tags could not be saved");
}

void mpeg_supported(const FdStream& stream) {
  // The library takes any bytes for MPEG: the same check as the tag reader's keeps it from
  // putting a tag in front of something else.
  const bool mpeg = tags::detail::looks_like_mpeg(stream);
  check_stream(stream);
  if (!mpeg) throw TagWriteError::parse("not a valid MPEG file: no run of audio frames found");
}

}  // namespace

std::optional<Container> container_of(std::string_view format) {
  if (format == "aiff" || format == "aif") return Container::Aiff;
  if (format == "flac") return Container::Flac;
  if (format == "mp3") return Container::Mpeg;
  if (format == "wav") return Container::Wav;
  if (format == "m4a") return Container::Mp4;
  return std::nullopt;
}

void save(FdStream& stream, Container container, const AlbumTags& tags) {
  switch (container) {
    case Container::Mpeg: {
      mpeg_supported(stream);
      TagLib::MPEG::File file(&stream, frames(), false);
      check_parsed(stream, file, "MPEG");
      const bool had = file.hasID3v2Tag();
      const auto version = version_for(had, file.ID3v2Tag());
      apply_id3(*file.ID3v2Tag(true), tags);
      const bool saved = file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, version,
                                   TagLib::File::DoNotDuplicate);
      check_saved(stream, saved, "MPEG");
      return;
    }
    case Container::Wav: {
      TagLib::RIFF::WAV::File file(&stream, false);
      check_parsed(stream, file, "WAV");
      const bool had = file.hasID3v2Tag();
      const auto version = version_for(had, file.ID3v2Tag());
      auto& id3 = *file.ID3v2Tag();
      if (!had && file.hasInfoTag()) id3.setProperties(file.InfoTag()->properties());
      apply_id3(id3, tags);
      if (file.hasInfoTag()) apply(*file.InfoTag(), tags);
      const bool saved = file.save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone, version);
      check_saved(stream, saved, "WAV");
      return;
    }
    case Container::Aiff: {
      AiffFile file(&stream);
      check_parsed(stream, file, "AIFF");
      const bool had = file.hasID3v2Tag();
      const auto version = version_for(had, file.tag());
      auto& id3 = *file.tag();
      if (!had) {
        const auto chunks = aiff_text_properties(stream);
        if (!chunks.isEmpty()) id3.setProperties(chunks);
      }
      apply_id3(id3, tags);
      if (tags.comment) file.set_annotation(*tags.comment);
      check_saved(stream, file.save(version), "AIFF");
      return;
    }
    case Container::Flac: {
      TagLib::FLAC::File file(&stream, frames(), false);
      check_parsed(stream, file, "FLAC");
      apply(*file.xiphComment(true), tags);
      check_saved(stream, file.save(), "FLAC");
      return;
    }
    case Container::Mp4: {
      TagLib::MP4::File file(&stream, false);
      check_parsed(stream, file, "MP4");
      apply(*file.tag(), tags);
      check_saved(stream, file.save(), "MP4");
      return;
    }
  }
}

WrittenTags read(FdStream& stream, Container container) {
  switch (container) {
    case Container::Mpeg: {
      mpeg_supported(stream);
      TagLib::MPEG::File file(&stream, frames(), false);
      check_parsed(stream, file, "MPEG");
      return file.hasID3v2Tag() ? written_of(*file.ID3v2Tag()) : WrittenTags{};
    }
    case Container::Wav: {
      TagLib::RIFF::WAV::File file(&stream, false);
      check_parsed(stream, file, "WAV");
      return file.hasID3v2Tag() ? written_of(*file.ID3v2Tag()) : WrittenTags{};
    }
    case Container::Aiff: {
      TagLib::RIFF::AIFF::File file(&stream, false);
      check_parsed(stream, file, "AIFF");
      return file.hasID3v2Tag() ? written_of(*file.tag()) : WrittenTags{};
    }
    case Container::Flac: {
      TagLib::FLAC::File file(&stream, frames(), false);
      check_parsed(stream, file, "FLAC");
      return file.hasXiphComment() ? written_of(*file.xiphComment()) : WrittenTags{};
    }
    case Container::Mp4: {
      TagLib::MP4::File file(&stream, false);
      check_parsed(stream, file, "MP4");
      return file.hasMP4Tag() ? written_of(*file.tag()) : WrittenTags{};
    }
  }
  return {};
}

}  // namespace morvel_core::tagwrite
