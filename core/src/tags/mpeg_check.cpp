#include "tags/mpeg_check.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace morvel_core::tags::detail {

namespace {

constexpr long scan_window = 64 * 1024;
constexpr int frames_needed = 3;

struct Header {
  int version;  // 3 = MPEG-1, 2 = MPEG-2, 0 = MPEG-2.5
  int layer;    // 1, 2 or 3
  int sample_rate;
  long length;
};

std::optional<Header> parse_header(const unsigned char* b) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (b[1] >> 3) & 3;
  const int layer_bits = (b[1] >> 1) & 3;
  const int bitrate_index = b[2] >> 4;
  const int rate_index = (b[2] >> 2) & 3;
  if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
    return std::nullopt;
  }
  const int layer = 4 - layer_bits;
  static constexpr std::array<std::array<int, 15>, 5> kbps{{
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer 1
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer 2
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer 3
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer 1
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 layers 2, 3
  }};
  static constexpr std::array<std::array<int, 3>, 4> rates{{
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}}};
  const bool mpeg1 = version == 3;
  const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const long bitrate = static_cast<long>(kbps[table][bitrate_index]) * 1000;
  const int sample_rate = rates[version][rate_index];
  const long padding = (b[2] >> 1) & 1;
  long length = 0;
  if (layer == 1) {
    length = (12 * bitrate / sample_rate + padding) * 4;
  } else if (layer == 3 && !mpeg1) {
    length = 72 * bitrate / sample_rate + padding;
  } else {
    length = 144 * bitrate / sample_rate + padding;
  }
  if (length < 4) return std::nullopt;
  return Header{version, layer, sample_rate, length};
}

// The offset just past the ID3v2 tags at the start of the file.
long skip_id3v2(const FdStream& stream) {
  long offset = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string h = stream.read_at(offset, 10);
    if (h.size() < 10 || h.compare(0, 3, "ID3") != 0) break;
    const auto* u = reinterpret_cast<const unsigned char*>(h.data());
    if ((u[6] | u[7] | u[8] | u[9]) & 0x80) break;
    const long size = (long{u[6]} << 21) | (long{u[7]} << 14) | (long{u[8]} << 7) | long{u[9]};
    offset += 10 + size + ((u[5] & 0x10) ? 10 : 0);
  }
  return offset;
}

// Three consistent frames starting within the first `window` bytes after `start`.
bool frames_within(const FdStream& stream, long start, long window) {
  // Enough to hold the window plus a run of the largest frames after its end.
  const std::string buf = stream.read_at(start, static_cast<std::size_t>(window + frames_needed * 2881 + 4));
  const auto* data = reinterpret_cast<const unsigned char*>(buf.data());
  const long size = static_cast<long>(buf.size());
  const bool at_end = start + size >= stream.size();
  for (long o = 0; o + 4 <= size && o < window; ++o) {
    const auto first = parse_header(data + o);
    if (!first) continue;
    long next = o + first->length;
    int found = 1;
    while (found < frames_needed) {
      if (next + 4 > size) {
        // A very short file may end after two frames; that is still MPEG audio.
        if (at_end && found >= 2) found = frames_needed;
        break;
      }
      const auto h = parse_header(data + next);
      if (!h || h->version != first->version || h->layer != first->layer ||
          h->sample_rate != first->sample_rate) {
        break;
      }
      next += h->length;
      ++found;
    }
    if (found >= frames_needed) return true;
  }
  return false;
}

}  // namespace

bool looks_like_mpeg(const FdStream& stream) {
  const long start = skip_id3v2(stream);
  // Audio nearly always starts right after the tag; look further only when it does not.
  return frames_within(stream, start, 1024) || frames_within(stream, start, scan_window);
}

}  // namespace morvel_core::tags::detail
