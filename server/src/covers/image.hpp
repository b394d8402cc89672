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

// The largest PNGs decoded. A PNG's time is almost all zlib inflating its pixel data, so the bound
// is on that data as stored (width x channels x bit depth x height): 27 MB, a 3000 x 3000 RGB
// picture, inflates within ~150 ms even when it is noise that deflate could not shrink. Past 16.7
// megapixels (4096 x 4096) the per-pixel work alone grows too long, and an interlaced PNG, which
// must be decoded whole, is held to 4 megapixels (~12 MB). Larger ones are refused from their header.
inline constexpr std::uint64_t k_png_data_limit = 3000ULL * 3000 * 3;
inline constexpr std::uint64_t k_png_pixel_limit = 4096ULL * 4096;
inline constexpr std::uint64_t k_png_interlaced_pixel_limit = 4ULL * 1000 * 1000;

// Decodes JPEG or PNG bytes. A JPEG is decoded at the smallest of its DCT scales whose shorter side
// still reaches `min_side` (the full size when none does); a PNG is read row by row into a picture
// reduced by the largest whole factor that keeps its shorter side at least 2 x `min_side` (each
// pixel the average of its block), so memory follows the output, not the source. CMYK is
// converted to RGB and any alpha channel dropped. Throws ImageError.
Image decode_image(std::string_view bytes, std::uint32_t min_side);
Image decode_jpeg(std::string_view bytes, std::uint32_t min_side);
// How a PNG's pixel data is inflated. `fastest`: re-packed through ISA-L's inflater when the build
// has it (see png_repack.hpp), the file is clean and its pixel data is of the kind ISA-L saves time
// on, otherwise by libpng's zlib, so that a damaged file fails with the same error either way. `zlib`: libpng's zlib alone. `repacked`: only
// re-packed (an ImageError when the file can't be), to show that path at work.
enum class PngInflate { fastest, zlib, repacked };
// Whether this build re-packs PNGs (it has ISA-L).
bool png_repacking_built();
Image decode_png(std::string_view bytes, std::uint32_t min_side, PngInflate how = PngInflate::fastest);
// The same from an open file at its offset, read as the rows are decoded.
Image decode_png_file(int fd, std::uint32_t min_side, PngInflate how = PngInflate::fastest);
// Whether the bytes start like a PNG.
bool is_png(std::string_view head);

// Scales (keeping the aspect ratio) to the smallest size that covers a side x side square, with a
// triangle filter, and keeps the centred square.
Image cover_square(const Image& source, std::uint32_t side);

// JPEG at the given quality (4:2:0). Throws ImageError.
std::string encode_jpeg(const Image& image, int quality);

}  // namespace morvel::covers
