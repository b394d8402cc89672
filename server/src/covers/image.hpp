#pragma once
// Pictures in memory and the steps of a cover render: decoding JPEG and PNG (format found from the
// bytes), scaling to cover a square with a triangle filter and cutting its centre, JPEG encoding.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::covers {

// 8-bit RGB, rows top to bottom, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most memory a decode may take: images whose pixels alone need more are refused from their
// header, before anything is allocated.
inline constexpr std::uint64_t k_decode_limit = 512ULL * 1024 * 1024;

// Decodes JPEG or PNG bytes. A JPEG is decoded at the smallest of its DCT scales whose shorter side
// still reaches `min_side` (the full size when none does); CMYK is converted to RGB and any alpha
// channel dropped. Throws ImageError.
Image decode_image(std::string_view bytes, std::uint32_t min_side);
Image decode_jpeg(std::string_view bytes, std::uint32_t min_side);
Image decode_png(std::string_view bytes);

// Scales (keeping the aspect ratio) to the smallest size that covers a side x side square, with a
// triangle filter, and keeps the centred square.
Image cover_square(const Image& source, std::uint32_t side);

// JPEG at the given quality (4:2:0). Throws ImageError.
std::string encode_jpeg(const Image& image, int quality);

}  // namespace morvel::covers
