#include "peaks/blocks.hpp"

#include <algorithm>
#include <cmath>

namespace morvel_core::peaks {
namespace {

// A peak as its byte: clamped to full scale, rounded half away from zero. The mapping never
// decreases, so the byte of the loudest block equals the largest byte of the blocks.
std::uint8_t to_byte(float v) {
  const double scaled = std::round(static_cast<double>(std::clamp(v, 0.0f, 1.0f)) * 255.0);
  return static_cast<std::uint8_t>(std::min(scaled, 255.0));
}

}  // namespace

BlockPeaks::BlockPeaks(std::uint64_t block_frames) : block_frames_(std::max<std::uint64_t>(block_frames, 1)) {}

void BlockPeaks::add(std::span<const float> samples, std::size_t channels) {
  channels = std::max<std::size_t>(channels, 1);
  for (std::size_t at = 0; at < samples.size(); at += channels) {
    const auto frame = samples.subspan(at, std::min(channels, samples.size() - at));
    float value = 0;
    // Written as max(kept, new) so that a NaN sample is passed over.
    for (const float s : frame) value = std::max(value, std::fabs(s));
    peak_ = std::max(peak_, value);
    if (++count_ == block_frames_) {
      blocks_.push_back(to_byte(peak_));
      peak_ = 0;
      count_ = 0;
    }
  }
  frames_ += samples.size() / channels;
}

std::vector<std::uint8_t> BlockPeaks::buckets(std::size_t n) const {
  n = std::max<std::size_t>(n, 1);
  std::vector<std::uint8_t> blocks = blocks_;
  if (count_ > 0) blocks.push_back(to_byte(peak_));
  std::vector<std::uint8_t> out(n, 0);
  const std::uint64_t total = blocks.size();
  if (total == 0) return out;
  for (std::size_t b = 0; b < n; ++b) {
    const std::uint64_t start = total * b / n;
    const std::uint64_t end = std::min(total, std::max(total * (b + 1) / n, start + 1));
    out[b] = *std::max_element(blocks.begin() + static_cast<std::ptrdiff_t>(start),
                               blocks.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

std::uint64_t duration_ms(std::uint64_t frames, std::uint64_t rate) {
  rate = std::max<std::uint64_t>(rate, 1);
  return frames / rate * 1000 + frames % rate * 1000 / rate;
}

}  // namespace morvel_core::peaks
