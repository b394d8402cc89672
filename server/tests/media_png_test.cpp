// PNG pixel data inflated through the re-packer (ISA-L) against libpng's zlib alone: the same
// pixels for every colour type, depth and chunk layout, and for damaged files the same answer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "covers/image.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace morvel::covers;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

// A PNG made by hand, so that its chunks and compressed stream can be laid out (and damaged) at will.
struct Png {
  std::uint32_t width = 301, height = 197;
  char colour = 2, depth = 8;
  bool interlaced = false;
  int level = 6;                        // zlib's: 0 stores, 9 compresses most
  std::vector<std::size_t> idat_sizes;  // the IDAT chunks' sizes, repeated; empty: one chunk
  std::function<void(std::string&)> damage_stream = nullptr;  // applied to the compressed stream
  std::string before_idat;              // chunks between the header (and palette) and the pixel data

  std::string bytes() const {
    const int channels[] = {1, 0, 3, 1, 2, 0, 4};
    const auto row_bytes = [&](std::uint32_t w) {
      return (std::size_t{w} * channels[static_cast<int>(colour)] * static_cast<std::size_t>(depth) + 7) / 8;
    };
    // Filtered rows of random bytes with runs (something to find for deflate), every filter type.
    std::mt19937 rng(static_cast<unsigned>(colour * 100 + depth));
    std::string raw;
    const auto rows = [&](std::uint32_t w, std::uint32_t h) {
      if (w == 0) return;
      for (std::uint32_t y = 0; y < h; ++y) {
        raw += static_cast<char>(y % 5);
        char last = 0;
        for (std::size_t x = 0; x < row_bytes(w); ++x) raw += (rng() % 3 == 0 ? last = static_cast<char>(rng()) : last);
      }
    };
    if (!interlaced) {
      rows(width, height);
    } else {
      const std::uint32_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
      for (const auto& p : adam7) rows((width + p[2] - 1 - p[0]) / p[2], (height + p[3] - 1 - p[1]) / p[3]);
    }
    std::string stream(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf size = stream.size();
    compress2(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), level);
    stream.resize(size);
    if (damage_stream) damage_stream(stream);

    std::string out("\x89PNG\r\n\x1a\n", 8);
    out += chunk("IHDR", be32(width) + be32(height) + std::string{depth, colour, 0, 0, interlaced ? '\1' : '\0'});
    if (colour == 3) {
      std::string palette;
      for (int i = 0; i < 256 * 3; ++i) palette += static_cast<char>(i * 7);
      out += chunk("PLTE", palette.substr(0, 3u << depth));
      out += chunk("tRNS", std::string(10, '\x80'));
    }
    out += before_idat;
    for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
      const std::size_t n = idat_sizes.empty() ? stream.size() : idat_sizes[i % idat_sizes.size()];
      out += chunk("IDAT", stream.substr(at, n));
      at += n;
    }
    return out + chunk("IEND", "");
  }
};

std::string with_bad_crc(std::string chunk_bytes) {
  chunk_bytes.back() ^= 1;
  return chunk_bytes;
}

// The decoded picture as text (its size and a digest of its pixels), or the error.
std::string outcome(const std::function<Image()>& decode) {
  try {
    const Image img = decode();
    const std::string_view pixels(reinterpret_cast<const char*>(img.rgb.data()), img.rgb.size());
    return std::to_string(img.width) + " x " + std::to_string(img.height) + " #" +
           std::to_string(std::hash<std::string_view>{}(pixels));
  } catch (const ImageError& e) {
    return std::string("error: ") + e.what();
  }
}

std::string from_bytes(const std::string& bytes, PngInflate how) {
  // A large side: every pixel is kept, none averaged away.
  return outcome([&] { return decode_png(bytes, 1000, how); });
}

std::string from_file(const morvel_test::TempDir& dir, const std::string& bytes, PngInflate how) {
  const auto path = dir.write("cover.png", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const std::string answer = outcome([&] { return decode_png_file(fd, 1000, how); });
  ::close(fd);
  return answer;
}

TEST(MediaPng, RepackedPixelDataDecodesToTheSamePixelsAsZlibAlone) {
  if (!png_repacking_built()) GTEST_SKIP() << "built without ISA-L";
  morvel_test::TempDir dir;
  const struct {
    std::string name;
    std::function<void(Png&)> make;  // from the default: 301 x 197 RGB 8-bit in one IDAT chunk
  } cases[] = {
      {"rgb 8-bit, odd IDAT sizes with an empty one", [](Png& p) { p.idat_sizes = {1, 0, 4093, 2, 65537}; }},
      {"rgb 16-bit, stored blocks (file past the read-ahead)", [](Png& p) { p.depth = 16; p.level = 0; }},
      {"grey 1-bit", [](Png& p) { p.colour = 0; p.depth = 1; }},
      {"grey 2-bit, IDAT chunks of 3 bytes", [](Png& p) { p.colour = 0; p.depth = 2; p.idat_sizes = {3}; }},
      {"grey 4-bit", [](Png& p) { p.colour = 0; p.depth = 4; p.level = 9; }},
      {"grey 8-bit", [](Png& p) { p.colour = 0; }},
      {"grey and alpha", [](Png& p) { p.colour = 4; }},
      {"rgba, most compressed", [](Png& p) { p.colour = 6; p.level = 9; }},
      {"rgba 16-bit", [](Png& p) { p.colour = 6; p.depth = 16; }},
      {"palette with transparency", [](Png& p) { p.colour = 3; }},
      {"palette 4-bit", [](Png& p) { p.colour = 3; p.depth = 4; }},
      {"interlaced", [](Png& p) { p.width = 97; p.height = 61; p.interlaced = true; p.idat_sizes = {777}; }},
      {"ancillary chunk before the pixel data", [](Png& p) { p.before_idat = chunk("tEXt", std::string("Title\0x", 7)); }},
  };
  for (const auto& c : cases) {
    Png png;
    c.make(png);
    const std::string bytes = png.bytes();
    const std::string zlib = from_bytes(bytes, PngInflate::zlib);
    EXPECT_EQ(zlib.find("error"), std::string::npos) << c.name << ": " << zlib;
    EXPECT_EQ(from_bytes(bytes, PngInflate::repacked), zlib) << c.name;
    EXPECT_EQ(from_file(dir, bytes, PngInflate::repacked), zlib) << c.name;
  }
}

TEST(MediaPng, FilesTheRepackerRefusesGetTheAnswerZlibAloneGives) {
  Png base;
  base.idat_sizes = {1000};
  const std::string good = base.bytes();
  const std::size_t first_idat = good.find("IDAT") - 4;
  const auto with = [&](std::function<void(std::string&)> damage) {
    Png png = base;
    png.damage_stream = std::move(damage);
    return png.bytes();
  };
  const auto with_chunk = [&](std::string extra) {
    Png png = base;
    png.before_idat = std::move(extra);
    return png.bytes();
  };
  std::string bad_crc = good;
  bad_crc[first_idat + 2 * (12 + 1000) - 2] ^= 1;  // inside the second IDAT chunk's CRC
  std::string cut = good;
  cut.resize(first_idat + 5000);
  const struct {
    std::string name;
    std::string bytes;
    std::string zlib;  // the answer, as libpng with zlib words it
  } cases[] = {
      {"an IDAT chunk's CRC wrong", bad_crc, "error: decoding the PNG: IDAT: CRC error"},
      {"cut short inside the pixel data", cut, "error: decoding the PNG: the PNG is cut short"},
      {"Adler-32 wrong", with([](std::string& s) { s.back() ^= 1; }), "error: decoding the PNG: IDAT: incorrect data check"},
      {"data after the compressed stream", with([](std::string& s) { s += "xyz"; }), ""},
      {"compressed stream ends early", with([](std::string& s) { s.resize(s.size() / 2); }),
       "error: decoding the PNG: Not enough image data"},
      {"compressed data damaged", with([](std::string& s) { s[s.size() / 3] ^= 0x55; }), "error: decoding the PNG"},
      // zlib holds a stream to the window its header declares; ISA-L doesn't.
      {"16 KiB window in the zlib header", with([](std::string& s) { s.replace(0, 2, "\x68\x05"); }),
       "error: decoding the PNG: IDAT: invalid distance too far back"},
      {"ancillary chunk's CRC wrong", with_chunk(with_bad_crc(chunk("tEXt", "Title"))), ""},
  };
  morvel_test::TempDir dir;
  const std::string good_pixels = from_bytes(good, PngInflate::zlib);
  for (const auto& c : cases) {
    const std::string zlib = from_bytes(c.bytes, PngInflate::zlib);
    if (c.zlib.empty()) EXPECT_EQ(zlib.find("error"), std::string::npos) << c.name << ": " << zlib;
    else EXPECT_EQ(zlib.substr(0, c.zlib.size()), c.zlib) << c.name;
    EXPECT_EQ(from_bytes(c.bytes, PngInflate::fastest), zlib) << c.name;
    EXPECT_EQ(from_file(dir, c.bytes, PngInflate::fastest), from_file(dir, c.bytes, PngInflate::zlib)) << c.name;
    if (png_repacking_built()) {
      EXPECT_EQ(from_bytes(c.bytes, PngInflate::repacked).substr(0, 6), "error:") << c.name;
    }
  }
}

}  // namespace
