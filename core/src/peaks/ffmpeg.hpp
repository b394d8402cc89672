#pragma once
// Owning handles for the FFmpeg objects used to decode a file for its peaks.

#include <filesystem>
#include <memory>
#include <string>

#include "peaks/decoder.hpp"

namespace morvel_core::peaks::ffmpeg {

struct FormatClose {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecFree {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct SwrFree {
  void operator()(SwrContext* p) const { swr_free(&p); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

// FFmpeg's description of an error code.
std::string error_text(int code);

// An audio file opened for demuxing: our own file descriptor behind a custom I/O context, its
// container detected by content and accepted only when it is a plain audio container. The demuxer
// may open nothing else (no playlists, concat scripts or external references).
class Input {
 public:
  // Throws PeaksError with the failing step's text.
  explicit Input(const std::filesystem::path& path);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  AVFormatContext* format() const { return format_.get(); }

 private:
  struct Io;
  std::unique_ptr<Io> io_;  // outlives format_ (declared first, destroyed last)
  FormatPtr format_;
};

}  // namespace morvel_core::peaks::ffmpeg
