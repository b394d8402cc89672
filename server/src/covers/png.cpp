#include <png.h>

#include <cstring>

#include "covers/image.hpp"

namespace morvel::covers {

Image decode_png(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  struct Release {
    png_image* p;
    ~Release() { png_image_free(p); }
  } release{&image};
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    throw ImageError(std::string("reading the PNG header: ") + image.message);
  }
  if (image.width == 0 || image.height == 0) throw ImageError("the PNG has no pixels");
  // Alpha is dropped after decoding (the colour values are kept as they are), in place; a picture
  // without alpha is decoded to RGB directly.
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const std::uint64_t channels = alpha ? 4 : 3;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const std::uint64_t pixels = static_cast<std::uint64_t>(image.width) * image.height;
  if (pixels * channels > k_decode_limit) {
    throw ImageError("the image is too large (" + std::to_string(image.width) + " x " +
                     std::to_string(image.height) + ")");
  }
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgb.resize(static_cast<std::size_t>(pixels * channels));
  if (png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) == 0) {
    throw ImageError(std::string("decoding the PNG: ") + image.message);
  }
  if (alpha) {
    for (std::size_t i = 1; i < pixels; ++i) std::memmove(&out.rgb[i * 3], &out.rgb[i * 4], 3);
    out.rgb.resize(static_cast<std::size_t>(pixels * 3));
  }
  return out;
}

Image decode_image(std::string_view bytes, std::uint32_t min_side) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    return decode_jpeg(bytes, min_side);
  }
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return decode_png(bytes);
  if (bytes.empty()) throw ImageError("no picture data");
  throw ImageError("the image format is not JPEG or PNG");
}

}  // namespace morvel::covers
