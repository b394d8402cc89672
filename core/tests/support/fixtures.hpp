#pragma once
// Audio fixtures made at test time: a sine tone encoded by Debian's ffmpeg (run with an argument
// vector, no shell), with the tags ffmpeg can write given as -metadata, and the ones it cannot
// (a real COMM frame, subtitles, pictures, an ID3 chunk in a WAV) added with TagLib afterwards.
// Header-only so that any test or benchmark can include it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/ffmpeg_made.hpp"
#include "support/run_tool.hpp"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

extern char** environ;

namespace morvel_test {

// An embedded picture; `type` uses the ID3v2/FLAC numbering (3 front cover, 4 back cover).
struct Picture {
  int type = 3;
  std::string data;
  std::string mime = "image/jpeg";
};

struct AudioSpec {
  std::string format;          // "mp3", "flac", "wav", "aiff" or "m4a": the container ffmpeg writes
  std::filesystem::path name;  // file name (or relative path) inside the target folder
  double seconds = 1.0;
  // Passed to ffmpeg as -metadata key=value (ffmpeg's own key names: title, artist, album,
  // album_artist, date, track, disc, publisher, comment, author, TBPM, ...).
  std::vector<std::pair<std::string, std::string>> metadata;
  int id3v2_version = 4;       // mp3: 3 or 4, 0 for none; aiff: 0 writes no ID3 chunk (set it: the default is 4)
  bool id3v1 = false;          // mp3: also an ID3v1 tag
  std::optional<std::string> comment;  // a real comment item: COMM (no description), COMMENT, (c)cmt
  // Raw items written with TagLib: an ID3v2 frame id ("TIT3", or "COMM:description"), a Vorbis
  // field name, or an MP4 atom name ("----:com.apple.iTunes:SUBTITLE").
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<Picture> pictures;
};

namespace fixtures_detail {

inline void run(const std::vector<std::string>& args, const std::filesystem::path& log) { run_tool(args, log); }

inline TagLib::ByteVector bytes(const std::string& s) {
  return TagLib::ByteVector(s.data(), static_cast<unsigned int>(s.size()));
}

inline TagLib::String utf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

inline void add_comment(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& text) {
  auto frame = std::make_unique<TagLib::ID3v2::CommentsFrame>(TagLib::String::UTF8);
  frame->setLanguage("eng");
  frame->setDescription(utf8(description));
  frame->setText(utf8(text));
  tag.addFrame(frame.release());  // the tag owns its frames
}

inline void fill_id3v2(TagLib::ID3v2::Tag& tag, const AudioSpec& spec) {
  for (const auto& [id, value] : spec.items) {
    if (id.rfind("COMM", 0) == 0) {
      add_comment(tag, id.size() > 5 ? id.substr(5) : std::string(), value);
      continue;
    }
    tag.removeFrames(bytes(id));
    auto frame = std::make_unique<TagLib::ID3v2::TextIdentificationFrame>(bytes(id), TagLib::String::UTF8);
    frame->setText(utf8(value));
    tag.addFrame(frame.release());
  }
  if (spec.comment) add_comment(tag, "", *spec.comment);
  for (const auto& p : spec.pictures) {
    auto frame = std::make_unique<TagLib::ID3v2::AttachedPictureFrame>();
    frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(p.type));
    frame->setMimeType(p.mime);
    frame->setPicture(bytes(p.data));
    tag.addFrame(frame.release());
  }
}

inline void finish_with_taglib(const std::filesystem::path& path, const AudioSpec& spec) {
  const bool extra = spec.comment || !spec.items.empty() || !spec.pictures.empty();
  const auto v = spec.id3v2_version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4;
  bool saved = true;
  if (spec.format == "mp3" && spec.id3v1 && spec.id3v2_version == 0) {
    // ffmpeg writes ID3v1 only beside an ID3v2 tag: remove that one here.
    TagLib::MPEG::File f(path.c_str());
    if (!f.strip(TagLib::MPEG::File::ID3v2)) throw std::runtime_error("TagLib could not strip " + path.string());
  }
  if (spec.format == "mp3" && extra) {
    TagLib::MPEG::File f(path.c_str());
    fill_id3v2(*f.ID3v2Tag(true), spec);
    saved = f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, v, TagLib::File::DoNotDuplicate);
  } else if (spec.format == "wav" && extra) {  // the items go into an ID3 chunk
    TagLib::RIFF::WAV::File f(path.c_str());
    fill_id3v2(*f.ID3v2Tag(), spec);
    saved = f.save(TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripNone, v);
  } else if (spec.format == "aiff" && extra) {
    TagLib::RIFF::AIFF::File f(path.c_str());
    fill_id3v2(*f.tag(), spec);
    saved = f.save(v);
  } else if (spec.format == "flac" && extra) {
    TagLib::FLAC::File f(path.c_str());
    auto* xiph = f.xiphComment(true);
    for (const auto& [name, value] : spec.items) xiph->addField(name, utf8(value), true);
    if (spec.comment) xiph->addField("COMMENT", utf8(*spec.comment), true);
    for (const auto& p : spec.pictures) {
      auto pic = std::make_unique<TagLib::FLAC::Picture>();
      pic->setType(static_cast<TagLib::FLAC::Picture::Type>(p.type));
      pic->setMimeType(p.mime);
      pic->setData(bytes(p.data));
      f.addPicture(pic.release());  // the file owns its pictures
    }
    saved = f.save();
  } else if (spec.format == "m4a" && extra) {
    TagLib::MP4::File f(path.c_str());
    auto* tag = f.tag();
    for (const auto& [name, value] : spec.items) tag->setItem(name, TagLib::StringList(utf8(value)));
    if (spec.comment) tag->setItem("\251cmt", TagLib::StringList(utf8(*spec.comment)));
    if (!spec.pictures.empty()) {
      TagLib::MP4::CoverArtList covers;
      for (const auto& p : spec.pictures) covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, bytes(p.data)));
      tag->setItem("covr", covers);
    }
    saved = f.save();
  }
  if (!saved) throw std::runtime_error("TagLib could not save " + path.string());
}

}  // namespace fixtures_detail

// Makes the file described by `spec` inside `dir` (creating folders) and returns its path.
inline std::filesystem::path make_audio(const std::filesystem::path& dir, const AudioSpec& spec) {
  const auto path = dir / spec.name;
  std::filesystem::create_directories(path.parent_path());
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(spec.seconds),
                                "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact"};
  for (const auto& [k, v] : spec.metadata) {
    args.push_back("-metadata");
    args.push_back(k + "=" + v);
  }
  if (spec.format == "mp3") {
    const int v2 = spec.id3v1 && spec.id3v2_version == 0 ? 4 : spec.id3v2_version;
    args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", std::to_string(v2),
                             "-write_id3v1", spec.id3v1 ? "1" : "0", "-f", "mp3"});
  } else if (spec.format == "flac") {
    args.insert(args.end(), {"-f", "flac"});
  } else if (spec.format == "wav") {
    args.insert(args.end(), {"-c:a", "pcm_s16le", "-f", "wav"});
  } else if (spec.format == "aiff") {
    args.insert(args.end(), {"-f", "aiff"});
    if (spec.id3v2_version != 0) {
      args.insert(args.end(), {"-write_id3v2", "1", "-id3v2_version", std::to_string(spec.id3v2_version)});
    }
  } else if (spec.format == "m4a") {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "96k", "-f", "ipod"});
  } else {
    throw std::invalid_argument("no fixture format " + spec.format);
  }
  args.push_back("file:" + path.string());
  run_ffmpeg_once(args, path.parent_path() / ".ffmpeg.log");
  std::filesystem::remove(path.parent_path() / ".ffmpeg.log");
  fixtures_detail::finish_with_taglib(path, spec);
  return path;
}

// Writes `size` bytes of deterministic noise.
inline std::filesystem::path write_noise(const std::filesystem::path& path, std::size_t size, std::uint32_t seed = 1) {
  std::filesystem::create_directories(path.parent_path());
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rng() & 0xFF);
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("can't write " + path.string());
  return path;
}

// Copies `from` to `to`, keeping only the first `size` bytes.
inline std::filesystem::path write_truncated(const std::filesystem::path& from, const std::filesystem::path& to,
                                             std::size_t size) {
  std::ifstream in(from, std::ios::binary);
  std::string data(size, '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  data.resize(static_cast<std::size_t>(in.gcount()));
  std::ofstream out(to, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return to;
}

}  // namespace morvel_test
