// Cover rendering on its own: the decoders over the pictures found in release folders (and over
// broken and hostile ones), the square crop, and the cache.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <random>
#include <thread>

#include "covers/covers.hpp"
#include "covers/image.hpp"
#include "media_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvel::covers;

std::string jpeg_of(const Image& img, int flags, int pixel_format = TJPF_RGB) {
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  std::vector<unsigned char> pixels;
  if (pixel_format == TJPF_CMYK) {
    // Inverted CMYK as Adobe writes it: white is all 255.
    for (std::size_t i = 0; i < img.rgb.size() / 3; ++i) {
      pixels.insert(pixels.end(), {img.rgb[i * 3], img.rgb[i * 3 + 1], img.rgb[i * 3 + 2], 255});
    }
  } else {
    pixels.assign(img.rgb.begin(), img.rgb.end());
  }
  const int r = tjCompress2(h, pixels.data(), static_cast<int>(img.width), 0, static_cast<int>(img.height),
                            pixel_format, &buf, &size, TJSAMP_420, 90, flags);
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  tjDestroy(h);
  if (r != 0) throw std::runtime_error("test JPEG not made");
  return out;
}

// Left quarter red, middle half green, right quarter blue.
Image bands(std::uint32_t w, std::uint32_t h) {
  Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      if (x < w / 4) p[0] = 255;
      else if (x < w * 3 / 4) p[1] = 255;
      else p[2] = 255;
    }
  }
  return img;
}

TEST(MediaCovers, ASquareCutFromTheCentreOfTheScaledPicture) {
  const Image wide = cover_square(bands(1000, 500), 160);
  ASSERT_EQ(wide.width, 160u);
  ASSERT_EQ(wide.height, 160u);
  // 1000 x 500 scales to 320 x 160; its centre square is the green middle half.
  for (const std::uint32_t x : {0u, 80u, 159u}) {
    const std::uint8_t* p = &wide.rgb[(80 * 160 + x) * 3];
    EXPECT_LT(p[0], 40) << x;
    EXPECT_GT(p[1], 200) << x;
    EXPECT_LT(p[2], 40) << x;
  }
  const Image small = cover_square(bands(100, 100), 160);  // enlarged
  EXPECT_EQ(small.width, 160u);
  EXPECT_GT(small.rgb[(80 * 160 + 0) * 3], 200);  // red at the left edge
  const Image tall = cover_square(bands(3, 7000), 600);
  EXPECT_EQ(tall.width, 600u);
  EXPECT_EQ(tall.height, 600u);
}

TEST(MediaCovers, DecodersTakeWhatReleaseFoldersHold) {
  morvel_test::TempDir dir;
  const Image img = bands(400, 300);
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"baseline", jpeg_of(img, 0)},
      {"progressive", jpeg_of(img, TJFLAG_PROGRESSIVE)},
      {"cmyk", jpeg_of(img, 0, TJPF_CMYK)},
      {"png rgba", morvel_test::read_file(morvel_test::make_picture(dir / "a.png", "testsrc2=size=400x300", "rgba"))},
      {"png 16-bit", morvel_test::read_file(morvel_test::make_picture(dir / "b.png", "testsrc2=size=400x300", "rgb48be"))},
      {"png grey", morvel_test::read_file(morvel_test::make_picture(dir / "c.png", "testsrc2=size=400x300", "gray"))},
      {"png palette", morvel_test::read_file(morvel_test::make_picture(dir / "d.png", "testsrc2=size=400x300", "pal8"))},
      {"ffmpeg jpeg", morvel_test::read_file(morvel_test::make_picture(dir / "e.jpg", "testsrc2=size=400x300"))},
  };
  for (const auto& c : cases) {
    const Image decoded = decode_image(c.bytes, 160);
    EXPECT_GE(std::min(decoded.width, decoded.height), 160u) << c.name;
    EXPECT_EQ(decoded.rgb.size(), static_cast<std::size_t>(decoded.width) * decoded.height * 3) << c.name;
  }
  // DCT scaling: a 3000 x 3000 JPEG is decoded at the smallest scale still covering 160.
  const Image big = decode_image(jpeg_of(bands(3000, 3000), 0), 160);
  EXPECT_GE(big.width, 160u);
  EXPECT_LT(big.width, 400u);
  // CMYK comes out in the right colours.
  const Image cmyk = decode_image(jpeg_of(img, 0, TJPF_CMYK), 300);
  const std::uint8_t* red = &cmyk.rgb[(150 * cmyk.width + 10) * 3];
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 60);
}

TEST(MediaCovers, LargePngsAreReducedRowByRowOrRefusedFromTheirHeader) {
  morvel_test::TempDir dir;
  // Red left of x = 1876, blue right of it (3750 x 2400, the most pixel data accepted): the reduced
  // picture keeps the split, and its size follows the render, not the source (memory stays small
  // whatever the PNG's size).
  const auto big = morvel_test::make_picture(
      dir / "big.png", "color=c=red:size=1876x2400[l];color=c=blue:size=1874x2400[r];[l][r]hstack", "rgb24");
  const struct {
    std::uint32_t side, width, height;
  } cases[] = {{160, 3750 / 7 + 1, 2400 / 7 + 1}, {600, 3750 / 2, 2400 / 2}};
  for (const auto& c : cases) {
    const Image img = decode_image(morvel_test::read_file(big), c.side);
    EXPECT_EQ(img.width, c.width) << c.side;
    EXPECT_EQ(img.height, c.height) << c.side;
    const std::uint8_t* left = &img.rgb[(img.height / 2 * img.width + 5) * 3];
    const std::uint8_t* right = &img.rgb[(img.height / 2 * img.width + img.width - 5) * 3];
    EXPECT_GT(left[0], 240) << c.side;
    EXPECT_LT(left[2], 15) << c.side;
    EXPECT_GT(right[2], 240) << c.side;
    EXPECT_LT(right[0], 15) << c.side;
    const Image square = cover_square(img, c.side);
    EXPECT_EQ(square.width, c.side);
  }
}

// A PNG of the given size and colour type (2 = RGB, 6 = RGBA, 0 = grey) whose data is one empty
// compressed block: only its header can be read.
std::string png_header_only(std::uint32_t w, std::uint32_t h, char colour = 2, char depth = 8) {
  const auto crc32 = [](std::string_view bytes) {
    std::uint32_t c = 0xffffffffu;
    for (const char ch : bytes) {
      c ^= static_cast<unsigned char>(ch);
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  const std::string ihdr = be32(w) + be32(h) + std::string{depth, colour, 0, 0, 0};
  const std::string empty_zlib("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", empty_zlib) + chunk("IEND", "");
}

TEST(MediaCovers, BrokenAndHostilePicturesAreRefusedWithoutBigAllocations) {
  const std::string good = jpeg_of(bands(200, 200), 0);
  std::string huge = good;
  // The SOF0 header's height and width set to 65,500 x 65,500.
  const auto sof = huge.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  for (const std::size_t at : {sof + 5, sof + 7}) {
    huge[at] = static_cast<char>(0xff);
    huge[at + 1] = static_cast<char>(0xdc);
  }
  const struct {
    std::string name;
    std::string bytes;
  } refused[] = {
      {"empty", ""},
      {"gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;"},
      {"text", "not a picture at all"},
      {"huge jpeg header", huge},
      {"huge png header", png_header_only(65500, 65500)},
      {"png without pixel data", png_header_only(20, 20)},
      {"jpeg header only", good.substr(0, 4)},
      {"png signature only", std::string("\x89PNG\r\n\x1a\n", 8)},
  };
  for (const auto& c : refused) EXPECT_THROW(decode_image(c.bytes, 160), ImageError) << c.name;
  // The PNG bounds are read from the header: past them the refusal says so; within them these
  // headers fail only for their missing pixel data.
  const struct {
    std::string bytes;
    bool too_large;
  } bounds[] = {
      {png_header_only(3000, 3000), false},        {png_header_only(3001, 3000), true},
      {png_header_only(2598, 2598, 6), false},     {png_header_only(2599, 2599, 6), true},
      {png_header_only(2121, 2121, 2, 16), false}, {png_header_only(2122, 2122, 2, 16), true},
      {png_header_only(4096, 4096, 0), false},     {png_header_only(4097, 4096, 0), true},
  };
  for (const auto& c : bounds) {
    try {
      decode_image(c.bytes, 160);
      ADD_FAILURE() << "a PNG without pixel data was decoded";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()).find("too large") != std::string::npos, c.too_large) << e.what();
    }
  }
  // Cut short: a picture with its lower part missing, or a refusal; never a crash.
  for (const std::size_t keep : {good.size() / 2, good.size() - 10}) {
    try {
      const Image img = decode_image(good.substr(0, keep), 160);
      EXPECT_GE(img.width, 160u);
    } catch (const ImageError&) {
    }
  }
}

TEST(MediaCovers, DecodersSurviveRandomDamage) {
  morvel_test::TempDir dir;
  const std::string seeds[] = {
      jpeg_of(bands(64, 48), 0), jpeg_of(bands(64, 48), TJFLAG_PROGRESSIVE),
      morvel_test::read_file(morvel_test::make_picture(dir / "a.png", "testsrc2=size=64x48", "rgba")),
      morvel_test::read_file(morvel_test::make_picture(dir / "b.png", "testsrc2=size=64x48", "pal8"))};
  std::mt19937 rng(22);
  int decoded = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string bytes = seeds[round % 4];
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    try {
      const Image img = decode_image(bytes, 32);
      if (img.width > 0) ++decoded;
      (void)cover_square(img, 32);
    } catch (const ImageError&) {
    }
  }
  EXPECT_GT(decoded, 0);
}

TEST(MediaCovers, RenderCachesItsPictureAndLeavesNoTemporaryFile) {
  morvel_test::TempDir dir;
  const auto cache = dir / "covers";
  const auto src = morvel_test::make_picture(dir / "rel" / "cover.png", "testsrc2=size=1000x500", "rgba");
  const auto first = render(src, false, true, cache);
  ASSERT_TRUE(first);
  const auto file = *fs::directory_iterator(cache);
  EXPECT_EQ(file.path().extension(), ".jpg");
  EXPECT_EQ(file.path().stem().string().size(), 16u);
  EXPECT_EQ(morvel_test::probe(file.path(), "stream=width,height"), "600\n600");
  // A hit answers the cached bytes without decoding.
  { std::ofstream(file.path(), std::ios::binary) << "cached"; }
  EXPECT_EQ(render(src, false, true, cache), "cached");
  EXPECT_NE(render(src, false, false, cache), "cached");  // the thumbnail is its own entry

  // Pictures that can't be used: none, and nothing in the cache.
  const auto gif = dir.write("gif/cover.jpg", "GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  EXPECT_FALSE(render(gif, false, false, cache));
  const auto big = dir / "big" / "cover.jpg";
  fs::create_directories(big.parent_path());
  { std::ofstream(big, std::ios::binary) << "\xff\xd8\xff"; }
  fs::resize_file(big, 200'000'000);  // sparse: never read
  EXPECT_FALSE(render(big, false, false, cache));
  ::mkfifo((dir / "fifo.jpg").c_str(), 0644);
  EXPECT_FALSE(render(dir / "fifo.jpg", false, false, cache));
  const auto tone = morvel_test::make_tone(dir / "plain.mp3", 1.0);
  EXPECT_FALSE(render(tone, true, false, cache));  // no embedded picture
  EXPECT_FALSE(render(dir / "missing.png", false, false, cache));

  // Concurrent renders of one picture: every caller gets it, no ".tmp" stays.
  const auto other = morvel_test::make_picture(dir / "rel2" / "front.jpg", "testsrc2=size=1500x1500");
  std::vector<std::thread> threads;
  std::atomic<int> got{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (render(other, false, false, cache)) ++got;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, 8);
  for (const auto& e : fs::directory_iterator(cache)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(MediaCovers, ReleaseCoversPreferTheFolderImage) {
  morvel_test::TempDir dir;
  const auto cache = dir / "covers";
  const auto picture = morvel_test::make_picture(dir / "pics" / "p.jpg", "color=c=red:size=300x300");
  const auto with_cover = morvel_test::make_tone_with_cover(dir / "rel" / "01.mp3", picture);
  const auto plain = morvel_test::make_tone(dir / "rel" / "00.mp3", 1.0);
  // No image in the folder: the first of the first three tracks that has a picture.
  auto embedded = cover_blocking(dir / "rel", {plain, with_cover}, false, cache);
  ASSERT_TRUE(embedded);
  // An image file in the folder wins over embedded pictures; a broken one gives no picture.
  morvel_test::make_picture(dir / "rel" / "cover.jpg", "color=c=blue:size=300x300");
  auto folder = cover_blocking(dir / "rel", {with_cover}, false, cache);
  ASSERT_TRUE(folder);
  EXPECT_NE(*folder, *embedded);
  std::string broken(5000, 'x');
  broken.replace(0, 3, "\xff\xd8\xff");
  dir.write("rel/cover.jpg", broken);
  EXPECT_FALSE(cover_blocking(dir / "rel", {with_cover}, false, cache));
  EXPECT_FALSE(cover_blocking(dir / "empty", {}, false, cache));
}

}  // namespace
