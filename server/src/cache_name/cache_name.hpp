#pragma once
// Names of the media cache files: the 64-bit SipHash-1-3 value (both keys zero) of a byte layout
// that each cache defines, written as 16 lower-case hexadecimal digits. The layouts differ on
// purpose (field order, time precision): one builder each, over one hasher.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace morvel::cache_name {

// SipHash-1-3 with both keys zero, fed in pieces; the value depends only on the concatenated bytes.
class SipHash13 {
 public:
  SipHash13();
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  void write_u8(std::uint8_t v);
  void write_u32(std::uint32_t v);  // little-endian
  void write_u64(std::uint64_t v);  // little-endian
  void write_i64(std::int64_t v);   // little-endian two's complement
  // A path's bytes without its "/" separators (and without a "." component that follows one),
  // then the number of bytes written, as an unsigned 64-bit value.
  void write_path(const std::filesystem::path& path);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v_[4];
  std::uint8_t tail_[8] = {};
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;
};

std::uint64_t siphash13(std::string_view bytes);

// 16 lower-case hexadecimal digits with leading zeros.
std::string hex(std::uint64_t value);

// Converted audio: path, the source version's entity tag (`http::file_etag`) and its length,
// codec (true for mp3), bitrate in kbit/s.
std::string transcode_name(const std::filesystem::path& source, std::string_view version_tag, bool mp3,
                           std::uint32_t bitrate_kbps);

// Rendered covers: path, embedded picture or image file, modification time (whole seconds), size,
// side in pixels.
std::string cover_name(const std::filesystem::path& source, bool embedded, std::uint64_t mtime_seconds,
                       std::uint64_t size, std::uint32_t side);

// Waveforms: path, size, modification time in seconds and its nanoseconds.
std::string peaks_name(const std::filesystem::path& source, std::uint64_t size, std::int64_t mtime_seconds,
                       std::uint32_t mtime_nanoseconds);

}  // namespace morvel::cache_name
