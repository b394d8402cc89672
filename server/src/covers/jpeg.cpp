/*
 * Turns JPEG bytes into packed RGB and packed RGB back into JPEG, through TurboJPEG. Decoding
 * reads the header first, bounds the size from it, picks a reduced scale and only then allocates
 * and decompresses. Each call makes its own handle, so nothing is shared between calls, and
 * failures leave as ImageError.
 */
#include <turbojpeg.h>

#include <memory>

#include "covers/image.hpp"

namespace morvel::covers {
namespace {

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, TjFree>;

// The message is copied into the exception while the handle is still alive; unwinding the caller
// destroys the handle afterwards.
[[noreturn]] void tj_failure(void* handle, const char* step) {
  throw ImageError(std::string(step) + ": " + tjGetErrorStr2(handle));
}

}  // namespace

Image decode_jpeg(std::string_view bytes, std::uint32_t min_side) {
  Handle h(tjInitDecompress());
  if (!h) throw ImageError("can't start the JPEG decoder");
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h.get(), data, size, &width, &height, &subsamp, &colorspace) != 0) {
    tj_failure(h.get(), "reading the JPEG header");
  }
  if (width <= 0 || height <= 0) throw ImageError("the JPEG has no pixels");
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const std::uint64_t channels = cmyk ? 4 : 3;
  // Bounds the full-size picture even when a smaller scale would be decoded: at 3 channels up to
  // 178,956,970 pixels pass, at 4 up to 134,217,728.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * channels > k_decode_limit) {
    throw ImageError("the image is too large (" + std::to_string(width) + " x " + std::to_string(height) + ")");
  }

  // The smallest DCT scale whose shorter side still reaches min_side.
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor best{1, 1};
  int best_w = width, best_h = height;
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const auto f = factors[i];
    if (f.num > f.denom) continue;
    const int w = TJSCALED(width, f), h2 = TJSCALED(height, f);
    // For 3000 x 2000 and a min_side of 600, 3/8 gives 1125 x 750 and stays a candidate, while 1/4
    // gives 750 x 500 and is skipped.
    if (static_cast<std::uint32_t>(std::min(w, h2)) < min_side) continue;
    if (static_cast<std::int64_t>(w) * h2 < static_cast<std::int64_t>(best_w) * best_h) {
      best = f;
      best_w = w;
      best_h = h2;
    }
  }

  const std::uint64_t pixels = static_cast<std::uint64_t>(best_w) * static_cast<std::uint64_t>(best_h);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(pixels * channels));
  const int format = cmyk ? TJPF_CMYK : TJPF_RGB;
  // Warnings (a file cut short, a damaged stretch) still give a picture; errors do not.
  if (tjDecompress2(h.get(), data, size, out.data(), best_w, 0, best_h, format, TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(h.get()) != TJERR_WARNING) {
    tj_failure(h.get(), "decoding the JPEG");
  }

  Image img;
  img.width = static_cast<std::uint32_t>(best_w);
  img.height = static_cast<std::uint32_t>(best_h);
  if (!cmyk) {
    img.rgb = std::move(out);
    return img;
  }
  // CMYK JPEGs (as Adobe writes them) store inverted values: R = C * K / 255 and so on.
  img.rgb.resize(static_cast<std::size_t>(pixels * 3));
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned k = out[i * 4 + 3];
    // Adding 127 rounds to the nearest value: 200 * 130 / 255 is 101.96 and becomes 102, where
    // plain division would give 101.
    for (int c = 0; c < 3; ++c) img.rgb[i * 3 + c] = static_cast<std::uint8_t>((out[i * 4 + c] * k + 127) / 255);
  }
  return img;
}

std::string encode_jpeg(const Image& image, int quality) {
  Handle h(tjInitCompress());
  if (!h) throw ImageError("can't start the JPEG encoder");
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int r = tjCompress2(h.get(), image.rgb.data(), static_cast<int>(image.width), 0,
                            static_cast<int>(image.height), TJPF_RGB, &buffer, &size, TJSAMP_420, quality,
                            TJFLAG_ACCURATEDCT);
  // TurboJPEG allocated the buffer, so tjFree must release it. Ownership is taken before the
  // result is checked, so the throw below frees it too.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, [](unsigned char* p) { tjFree(p); });
  if (r != 0) tj_failure(h.get(), "encoding the JPEG");
  return std::string(reinterpret_cast<const char*>(buffer), size);
}

}  // namespace morvel::covers
