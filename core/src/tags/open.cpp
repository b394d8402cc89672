/*
 * Picks a TagLib file class from a path's extension, parses the file through an FdStream and
 * refuses what does not hold up. open_audio runs the steps in order: extension to Container,
 * stream, frame check for MPEG, parser, validity, then the audio properties if wanted. The
 * extension alone decides the format; the content can only confirm or refuse it. Each refusal made
 * here is a TagReadError that names the path.
 */
#include "tags/open.hpp"

#include <string>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

#include "morvel_core/tags.hpp"
#include "morvel_core/text.hpp"
#include "tags/mpeg_check.hpp"

namespace morvel_core::tags::detail {

namespace {

// path.extension() keeps its dot, which is erased after lower-casing: "Song.FLAC" gives ".flac",
// then "flac". Without an extension the result is empty and matches no container.
std::string extension_of(const std::filesystem::path& path) {
  std::string ext = text::ascii_lower(path.extension().native());
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext;
}

// The returned file borrows `s`: TagLib does not delete a stream handed in by pointer, so the
// stream has to outlive the file.
std::unique_ptr<TagLib::File> make_file(Container kind, TagLib::IOStream* s, bool props) {
  using Style = TagLib::AudioProperties::ReadStyle;
  const Style style = Style::Average;
  auto* frames = TagLib::ID3v2::FrameFactory::instance();
  switch (kind) {
    case Container::mpeg: return std::make_unique<TagLib::MPEG::File>(s, frames, props, style);
    case Container::flac: return std::make_unique<TagLib::FLAC::File>(s, frames, props, style);
    case Container::wav: return std::make_unique<TagLib::RIFF::WAV::File>(s, props, style);
    case Container::aiff: return std::make_unique<TagLib::RIFF::AIFF::File>(s, props, style);
    case Container::mp4: return std::make_unique<TagLib::MP4::File>(s, props, style);
    case Container::ogg_vorbis: return std::make_unique<TagLib::Ogg::Vorbis::File>(s, props, style);
    case Container::opus: return std::make_unique<TagLib::Ogg::Opus::File>(s, props, style);
    case Container::speex: return std::make_unique<TagLib::Ogg::Speex::File>(s, props, style);
    case Container::ape: return std::make_unique<TagLib::APE::File>(s, props, style);
    case Container::mpc: return std::make_unique<TagLib::MPC::File>(s, props, style);
    case Container::wavpack: return std::make_unique<TagLib::WavPack::File>(s, props, style);
  }
  // With no default label above, a compiler can warn about a new Container that lacks a case.
  // open_audio treats the null as an invalid file.
  return nullptr;
}

const char* container_name(Container kind) {
  switch (kind) {
    case Container::mpeg: return "MP3";
    case Container::flac: return "FLAC";
    case Container::wav: return "WAV";
    case Container::aiff: return "AIFF";
    case Container::mp4: return "MP4";
    case Container::ogg_vorbis: return "Ogg Vorbis";
    case Container::opus: return "Opus";
    case Container::speex: return "Speex";
    case Container::ape: return "Monkey's Audio";
    case Container::mpc: return "Musepack";
    case Container::wavpack: return "WavPack";
  }
  return "audio";
}

}  // namespace

std::optional<Container> container_of(const std::filesystem::path& path) {
  const std::string ext = extension_of(path);
  if (ext == "mp3") return Container::mpeg;
  if (ext == "flac") return Container::flac;
  if (ext == "wav") return Container::wav;
  if (ext == "aif" || ext == "aiff" || ext == "aifc") return Container::aiff;
  if (ext == "m4a" || ext == "mp4" || ext == "m4b") return Container::mp4;
  // These two extensions mean Vorbis only; Opus and Speex are reached through their own
  // extensions.
  if (ext == "ogg" || ext == "oga") return Container::ogg_vorbis;
  if (ext == "opus") return Container::opus;
  if (ext == "spx") return Container::speex;
  if (ext == "ape") return Container::ape;
  if (ext == "mpc") return Container::mpc;
  if (ext == "wv") return Container::wavpack;
  return std::nullopt;
}

Opened open_audio(const std::filesystem::path& path, bool properties) {
  const auto kind = container_of(path);
  if (!kind) {
    throw TagReadError(text::path_text(path) + ": unsupported audio format \"" +
                       text::lossy_utf8(extension_of(path)) + "\"");
  }
  // The stream sits on the heap, so the raw pointer given to the parser stays good when `opened`
  // is moved to the caller.
  Opened opened{std::make_unique<FdStream>(path), nullptr, *kind};
  const auto invalid = [&] {
    return TagReadError(text::path_text(path) + " is not a valid " + container_name(*kind) + " file");
  };
  // TagLib finds "frames" in any noise; an MP3 must start with real ones before it is parsed.
  if (*kind == Container::mpeg && !looks_like_mpeg(*opened.stream)) throw invalid();
  opened.file = make_file(*kind, opened.stream.get(), properties);
  if (!opened.file || !opened.file->isValid()) throw invalid();
  // Properties are judged only when they were requested. read() depends on this check, as it uses
  // audioProperties() without testing for null.
  if (properties) {
    const auto* props = opened.file->audioProperties();
    if (props == nullptr || props->sampleRate() <= 0 || props->channels() <= 0) throw invalid();
  }
  return opened;
}

}  // namespace morvel_core::tags::detail
