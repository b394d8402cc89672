#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <vector>

#include "morvel_core/peaks.hpp"
#include "morvel_core/tags.hpp"
#include "peaks/blocks.hpp"
#include "peaks/ffmpeg.hpp"
#include "tags/fd_stream.hpp"
#include "tags/mpeg_check.hpp"

namespace morvel_core::peaks {
namespace {

using namespace ffmpeg;

constexpr int kDefaultSampleRate = 44100;
constexpr int kBlocksPerSecond = 50;
// A decoder that keeps reporting corrupt output for one packet is left for the next packet.
constexpr int kMaxBadFramesPerPacket = 64;
// A demuxer that asks to be called again this many times in a row has nothing more to give.
constexpr int kMaxReadRetries = 64;

// A read that ended the input (end of file, or a failure of the file itself): what was decoded
// so far stands. Errors of the container's content are failures.
bool ends_input(int code) {
  if (code == AVERROR_EOF) return true;
  const int err = -code;
  return err > 0 && err < 4096 && err != ENOMEM && err != EINVAL;
}

// A packet the decoder could not make sense of: skipped.
bool is_corrupt_packet(int code) { return code == AVERROR_INVALIDDATA || code == AVERROR_PATCHWELCOME; }

// The default audio stream, else the first audio stream.
AVStream* choose_stream(AVFormatContext* format) {
  AVStream* first = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* st = format->streams[i];
    if (st->codecpar == nullptr || st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (st->disposition & AV_DISPOSITION_DEFAULT) return st;
    if (first == nullptr) first = st;
  }
  return first;
}

// The decoder resynchronises past anything, so one real frame followed by noise decodes to a
// moment of sound: a waveform of it would be kept as if it were the track. An MPEG stream counts
// as audio only when it starts with a run of consistent frames, the test the scanner marks such a
// file unreadable by.
void check_mpeg_frames(const AVFormatContext& format, const std::filesystem::path& path) {
  if (format.iformat == nullptr || std::string_view(format.iformat->name) != "mp3") return;
  bool frames = false;
  try {
    frames = tags::detail::looks_like_mpeg(tags::detail::FdStream(path));
  } catch (const tags::TagReadError& e) {
    throw PeaksError(e.what());
  }
  if (!frames) throw PeaksError("no audio could be decoded");
}

CodecPtr open_decoder(const AVStream& stream) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr || codec->type != AVMEDIA_TYPE_AUDIO) {
    throw PeaksError(std::string("no decoder for the codec ") + avcodec_get_name(stream.codecpar->codec_id));
  }
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) throw PeaksError(error_text(AVERROR(ENOMEM)));
  if (const int r = avcodec_parameters_to_context(ctx.get(), stream.codecpar); r < 0) throw PeaksError(error_text(r));
  ctx->pkt_timebase = stream.time_base;
  if (const int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0) throw PeaksError(error_text(r));
  return ctx;
}

// Turns decoded frames of any sample format into interleaved floats and feeds them to the blocks.
class Sink {
 public:
  explicit Sink(BlockPeaks& blocks) : blocks_(blocks) {}

  void add(const AVFrame& frame, int fallback_rate) {
    const int channels = frame.ch_layout.nb_channels;
    if (frame.nb_samples <= 0 || channels <= 0) return;
    const int rate = frame.sample_rate > 0 ? frame.sample_rate : fallback_rate;
    if (!swr_ || frame.format != format_ || channels != channels_ || rate != rate_) reset(frame.format, channels, rate);
    samples_.resize(static_cast<size_t>(frame.nb_samples) * static_cast<size_t>(channels));
    auto* out = reinterpret_cast<uint8_t*>(samples_.data());
    const int got = swr_convert(swr_.get(), &out, frame.nb_samples, const_cast<const uint8_t**>(frame.extended_data),
                                frame.nb_samples);
    if (got < 0) throw PeaksError(error_text(got));
    blocks_.add(std::span<const float>(samples_.data(), static_cast<size_t>(got) * static_cast<size_t>(channels)),
                static_cast<size_t>(channels));
  }

 private:
  // Only the sample format changes: the same channel count and rate on both sides (the layout's
  // meaning does not matter for peaks, so the default layout stands for any).
  void reset(int format, int channels, int rate) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    SwrContext* raw = nullptr;
    int r = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, rate, &layout, static_cast<AVSampleFormat>(format),
                                rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    SwrPtr swr(raw);
    if (r >= 0) r = swr_init(swr.get());
    if (r < 0) throw PeaksError(error_text(r));
    swr_ = std::move(swr);
    format_ = format;
    channels_ = channels;
    rate_ = rate;
  }

  BlockPeaks& blocks_;
  SwrPtr swr_;
  int format_ = -1;
  int channels_ = 0;
  int rate_ = 0;
  std::vector<float> samples_;
};

class Decoder {
 public:
  Decoder(AVCodecContext* ctx, Sink& sink, int rate) : ctx_(ctx), sink_(sink), rate_(rate), frame_(av_frame_alloc()) {
    if (!frame_) throw PeaksError(error_text(AVERROR(ENOMEM)));
  }

  // One packet, or nullptr to drain the decoder at the end of the input.
  void decode(const AVPacket* packet) {
    int r = avcodec_send_packet(ctx_, packet);
    if (r == AVERROR(EAGAIN)) {
      receive_all();
      r = avcodec_send_packet(ctx_, packet);
    }
    if (is_corrupt_packet(r) || r == AVERROR_EOF) return;
    if (r < 0) throw PeaksError(error_text(r));
    receive_all();
  }

 private:
  void receive_all() {
    int bad = 0;
    for (;;) {
      const int r = avcodec_receive_frame(ctx_, frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (is_corrupt_packet(r)) {
        if (++bad > kMaxBadFramesPerPacket) return;
        continue;
      }
      if (r < 0) throw PeaksError(error_text(r));
      sink_.add(*frame_, rate_);
      av_frame_unref(frame_.get());
    }
  }

  AVCodecContext* ctx_;
  Sink& sink_;
  int rate_;
  FramePtr frame_;
};

}  // namespace

Peaks compute(const std::filesystem::path& path, std::size_t buckets) {
  const Input input(path);
  AVFormatContext* format = input.format();
  check_mpeg_frames(*format, path);
  AVStream* stream = choose_stream(format);
  if (stream == nullptr) throw PeaksError("no audio track");
  if (stream->codecpar->codec_id == AV_CODEC_ID_NONE) throw PeaksError("not an audio track");
  // Raw streams (ADTS AAC) leave the rate to be found in the first packets, which stay queued for
  // decoding. When even that finds none, the default rate stands.
  if (stream->codecpar->sample_rate <= 0) (void)avformat_find_stream_info(format, nullptr);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i] != stream) format->streams[i]->discard = AVDISCARD_ALL;
  }
  const CodecPtr codec = open_decoder(*stream);

  const int rate = stream->codecpar->sample_rate > 0 ? stream->codecpar->sample_rate : kDefaultSampleRate;
  BlockPeaks blocks(static_cast<std::uint64_t>(std::max(rate / kBlocksPerSecond, 1)));
  Sink sink(blocks);
  Decoder decoder(codec.get(), sink, rate);

  const PacketPtr packet(av_packet_alloc());
  if (!packet) throw PeaksError(error_text(AVERROR(ENOMEM)));
  int retries = 0;
  for (;;) {
    const int r = av_read_frame(format, packet.get());
    if (r == AVERROR(EAGAIN) && ++retries < kMaxReadRetries) continue;
    if (r < 0) {
      if (ends_input(r)) break;
      throw PeaksError(error_text(r));
    }
    retries = 0;
    // An empty packet would read as the end of the stream to the decoder.
    if (packet->stream_index == stream->index && packet->size > 0) decoder.decode(packet.get());
    av_packet_unref(packet.get());
  }
  decoder.decode(nullptr);
  // Bytes that merely look like a container (noise named .mp3) decode to nothing: that is no
  // waveform, and an all-zero one would be kept as if it were true.
  if (blocks.frames() == 0) throw PeaksError("no audio could be decoded");

  return Peaks{blocks.buckets(buckets), duration_ms(blocks.frames(), static_cast<std::uint64_t>(rate))};
}

}  // namespace morvel_core::peaks

namespace morvel_core::peaks {

void check_audio_container(const std::filesystem::path& path) {
  const ffmpeg::Input input(path);
  (void)input;
}

}  // namespace morvel_core::peaks
