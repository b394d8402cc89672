#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "covers/image.hpp"
#include "covers/png_input.hpp"
#ifdef MORVEL_HAVE_ISAL
#include "covers/png_repack.hpp"
#endif

namespace morvel::covers {
namespace {

struct ErrorText {
  char text[200] = {};
};

void read_plain(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (!in->read(out, n)) png_error(png, in->is_file() ? "the PNG is cut short or can't be read" : "the PNG is cut short");
}

#ifdef MORVEL_HAVE_ISAL
void read_repacked(png_structp png, png_bytep out, png_size_t n) {
  auto* repacker = static_cast<PngRepacker*>(png_get_io_ptr(png));
  if (!repacker->read(out, n)) png_error(png, repacker->refusal());
}
#endif

// libpng's failures end in a jump back to the decoder's start, which then throws.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* e = static_cast<ErrorText*>(png_get_error_ptr(png));
  std::snprintf(e->text, sizeof e->text, "%s", message);
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Reader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

// Everything the rows are gathered into; on the heap, so a jump out of libpng leaves it intact.
struct Work {
  std::vector<std::uint8_t> row;
  std::vector<std::uint32_t> sums;
  std::vector<std::uint8_t*> rows;  // an interlaced picture's rows (decoded whole)
  Image out;
};

std::uint32_t reduction(std::uint32_t width, std::uint32_t height, std::uint32_t min_side) {
  return std::max<std::uint32_t>(1, std::min(width, height) / std::max<std::uint32_t>(1, 2 * min_side));
}

// Adds one source row into the column sums; every `k` rows (and at the last) the sums become
// one row of the reduced picture, each pixel the average of its block.
void gather(Work& w, std::uint32_t width, std::uint32_t height, std::uint32_t k, std::uint32_t y) {
  const std::uint8_t* p = w.row.data();
  for (std::uint32_t ox = 0, x = 0; ox < w.out.width; ++ox) {
    std::uint32_t r = 0, g = 0, b = 0;
    for (const std::uint32_t end = std::min(x + k, width); x < end; ++x, p += 3) {
      r += p[0];
      g += p[1];
      b += p[2];
    }
    w.sums[ox * 3] += r;
    w.sums[ox * 3 + 1] += g;
    w.sums[ox * 3 + 2] += b;
  }
  if ((y + 1) % k != 0 && y + 1 != height) return;
  const std::uint32_t rows_in = y % k + 1;
  std::uint8_t* out = &w.out.rgb[static_cast<std::size_t>(y / k) * w.out.width * 3];
  for (std::uint32_t ox = 0; ox < w.out.width; ++ox) {
    const std::uint32_t n = rows_in * std::min(k, width - ox * k);
    for (int c = 0; c < 3; ++c) out[ox * 3 + c] = static_cast<std::uint8_t>((w.sums[ox * 3 + c] + n / 2) / n);
  }
  std::fill(w.sums.begin(), w.sums.end(), 0);
}

}  // namespace

namespace {
// Decodes the PNG that `read` gives; `repacked` when its pixel data comes re-packed, its checks
// already made.
Image decode_png_from(png_rw_ptr read, void* io, bool repacked, std::uint32_t min_side) {
  ErrorText error;
  Reader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, on_error, on_warning);
  if (r.png == nullptr) throw ImageError("can't start the PNG decoder");
  r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) throw ImageError("can't start the PNG decoder");
  const auto work = std::make_unique<Work>();
  // Nothing with a destructor is made between here and the last libpng call.
  if (setjmp(png_jmpbuf(r.png)) != 0) throw ImageError(std::string("decoding the PNG: ") + error.text);
  png_set_read_fn(r.png, io, read);
  if (repacked) {
    png_set_crc_action(r.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
    png_set_option(r.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  }
  png_read_info(r.png, r.info);
  const std::uint32_t width = png_get_image_width(r.png, r.info);
  const std::uint32_t height = png_get_image_height(r.png, r.info);
  if (width == 0 || height == 0) throw ImageError("the PNG has no pixels");
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  const bool interlaced = png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE;
  const std::uint64_t bits_per_pixel =
      static_cast<std::uint64_t>(png_get_channels(r.png, r.info)) * png_get_bit_depth(r.png, r.info);
  const std::uint64_t data_bytes = (width * bits_per_pixel + 7) / 8 * height;
  if (pixels > (interlaced ? k_png_interlaced_pixel_limit : k_png_pixel_limit) || data_bytes > k_png_data_limit) {
    throw ImageError("the image is too large (" + std::to_string(width) + " x " + std::to_string(height) + ")");
  }

  // Any colour type and depth to 8-bit RGB; alpha is dropped (the colour values kept as they are).
  const int colour = png_get_color_type(r.png, r.info);
  png_set_strip_16(r.png);
  png_set_packing(r.png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_expand_gray_1_2_4_to_8(r.png);
    png_set_gray_to_rgb(r.png);
  }
  // A palette's transparency (tRNS) becomes an alpha channel as the palette is expanded.
  if ((colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0) {
    png_set_strip_alpha(r.png);
  }
  const int passes = interlaced ? png_set_interlace_handling(r.png) : 1;
  png_read_update_info(r.png, r.info);
  if (png_get_rowbytes(r.png, r.info) != static_cast<std::size_t>(width) * 3) {
    throw ImageError("the PNG's pixel format is not supported");
  }

  Work& w = *work;
  if (interlaced) {
    // The passes revisit every row, so the picture is decoded whole (its size is bounded above).
    w.out.width = width;
    w.out.height = height;
    w.out.rgb.resize(static_cast<std::size_t>(pixels) * 3);
    w.rows.resize(height);
    for (std::uint32_t y = 0; y < height; ++y) w.rows[y] = &w.out.rgb[static_cast<std::size_t>(y) * width * 3];
    for (int pass = 0; pass < passes; ++pass) {
      for (std::uint32_t y = 0; y < height; ++y) png_read_row(r.png, w.rows[y], nullptr);
    }
    return std::move(w.out);
  }
  // Row by row into a picture reduced by a whole factor that keeps its shorter side at least
  // twice `min_side`; the filter of the final scaling does the rest.
  const std::uint32_t k = reduction(width, height, min_side);
  w.out.width = (width + k - 1) / k;
  w.out.height = (height + k - 1) / k;
  w.out.rgb.resize(static_cast<std::size_t>(w.out.width) * w.out.height * 3);
  w.sums.assign(static_cast<std::size_t>(w.out.width) * 3, 0);
  w.row.resize(static_cast<std::size_t>(width) * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    png_read_row(r.png, w.row.data(), nullptr);
    gather(w, width, height, k, y);
  }
  return std::move(w.out);
}

Image decode_png_input(PngInput& in, std::uint32_t min_side, PngInflate how) {
#ifdef MORVEL_HAVE_ISAL
  if (how != PngInflate::zlib) {
    try {
      PngRepacker repacker(in, how == PngInflate::fastest);
      return decode_png_from(read_repacked, &repacker, true, min_side);
    } catch (const ImageError&) {
      if (how == PngInflate::repacked) throw;
    }
    in.rewind();
  }
#else
  if (how == PngInflate::repacked) throw ImageError("this build does not re-pack PNGs");
#endif
  return decode_png_from(read_plain, &in, false, min_side);
}
}  // namespace

bool png_repacking_built() {
#ifdef MORVEL_HAVE_ISAL
  return true;
#else
  return false;
#endif
}

Image decode_png(std::string_view bytes, std::uint32_t min_side, PngInflate how) {
  PngInput in(bytes);
  return decode_png_input(in, min_side, how);
}

Image decode_png_file(int fd, std::uint32_t min_side, PngInflate how) {
  PngInput in(fd);
  return decode_png_input(in, min_side, how);
}

bool is_png(std::string_view head) {
  return head.size() >= 8 && head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

Image decode_image(std::string_view bytes, std::uint32_t min_side) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    return decode_jpeg(bytes, min_side);
  }
  if (is_png(bytes)) return decode_png(bytes, min_side);
  if (bytes.empty()) throw ImageError("no picture data");
  throw ImageError("the image format is not JPEG or PNG");
}

}  // namespace morvel::covers
