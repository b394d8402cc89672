#pragma once
// The loudest sample of each fixed-length block of frames, reduced to a bucket count at the end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvel_core::peaks {

class BlockPeaks {
 public:
  explicit BlockPeaks(std::uint64_t block_frames);

  // Interleaved samples of `channels` channels (the last frame may be short).
  void add(std::span<const float> samples, std::size_t channels);

  std::uint64_t frames() const { return frames_; }

  // The block peaks stretched or squeezed into max(n, 1) bytes; includes a last, partial block.
  std::vector<std::uint8_t> buckets(std::size_t n) const;

 private:
  std::uint64_t block_frames_;
  std::vector<std::uint8_t> blocks_;  // each block's peak, already as its byte
  float peak_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t frames_ = 0;
};

// Whole milliseconds of `frames` at `rate` frames a second, without overflow.
std::uint64_t duration_ms(std::uint64_t frames, std::uint64_t rate);

}  // namespace morvel_core::peaks
