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

// Builds PNG files by hand and compares the answers of the decoder's inflate modes, taking zlib's
// as the one to match. A picture is laid out as filtered rows, compressed, optionally damaged, and
// cut into chunks; where a compressor could not make the wanted stream, the bit-level deflate
// functions write it instead. Results become strings, so one comparison covers size, pixels and
// error text. The strict re-packing mode must refuse flawed files, while the fastest mode must
// answer just as zlib does, whether the bytes come from memory or from a descriptor.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
  // The CRC covers the type and the data but not the length in front of them. A chunk with no data
  // is still twelve bytes long.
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
  bool flat = false;                    // every pixel byte 0 (many bytes for each deflate symbol)

  std::string bytes() const {
    // Samples per pixel, indexed by PNG colour type: 3 for RGB (2), 1 for a palette index (3), 4
    // for RGBA (6). Types 1 and 5 don't exist, hence their zeros.
    const int channels[] = {1, 0, 3, 1, 2, 0, 4};
    const auto row_bytes = [&](std::uint32_t w) {
      // Rounded up, because a row starts on a byte boundary: 301 grey pixels of 1 bit take (301 +
      // 7) / 8 = 38 bytes.
      return (std::size_t{w} * channels[static_cast<int>(colour)] * static_cast<std::size_t>(depth) + 7) / 8;
    };
    // Filtered rows of random bytes with runs (something to find for deflate), every filter type.
    std::mt19937 rng(static_cast<unsigned>(colour * 100 + depth));
    std::string raw;
    const auto rows = [&](std::uint32_t w, std::uint32_t h) {
      // An interlace pass without columns has no data at all. Without this return its rows would
      // still add their filter bytes and shift the passes after it.
      if (w == 0) return;
      for (std::uint32_t y = 0; y < h; ++y) {
        raw += static_cast<char>(y % 5);
        char last = 0;
        for (std::size_t x = 0; x < row_bytes(w); ++x) {
          // About one byte in three is drawn anew and the others repeat the last one, which gives
          // deflate its runs. The generator has a fixed seed for each colour type and depth, so a
          // case has the same pixels on every run.
          raw += flat ? '\0' : (rng() % 3 == 0 ? last = static_cast<char>(rng()) : last);
        }
      }
    };
    if (!interlaced) {
      rows(width, height);
    } else {
      // For each Adam7 pass: first column, first row, column step, row step.
      const std::uint32_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
      // Counts the pixels a pass takes, rounding up. At 97 x 61 the second pass has (97 + 7 - 4) /
      // 8 = 12 columns and (61 + 7 - 0) / 8 = 8 rows. A start is always below its step, so the
      // unsigned subtraction can't wrap.
      for (const auto& p : adam7) rows((width + p[2] - 1 - p[0]) / p[2], (height + p[3] - 1 - p[1]) / p[3]);
    }
    std::string stream(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf size = stream.size();
    compress2(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), level);
    // compress2 has set size to the bytes it wrote. The spare room must go, because the tests find
    // the Adler-32 by counting back from the end of the stream.
    stream.resize(size);
    // Damage is done before the chunks are cut and their CRCs computed. The chunks stay valid, and
    // the flaw reaches the inflater instead of being caught as a CRC error.
    if (damage_stream) damage_stream(stream);

    std::string out("\x89PNG\r\n\x1a\n", 8);
    out += chunk("IHDR", be32(width) + be32(height) + std::string{depth, colour, 0, 0, interlaced ? '\1' : '\0'});
    if (colour == 3) {
      std::string palette;
      for (int i = 0; i < 256 * 3; ++i) palette += static_cast<char>(i * 7);
      // A palette has at most 2^depth entries of three bytes: 3 << 4 is 48 bytes for 4-bit pixels,
      // 3 << 8 the whole 768 for 8-bit ones.
      out += chunk("PLTE", palette.substr(0, 3u << depth));
      // Alpha for the first ten entries; PNG takes the rest as opaque. A palette of fewer than ten
      // entries, so a depth below 4, would not fit this chunk.
      out += chunk("tRNS", std::string(10, '\x80'));
    }
    out += before_idat;
    for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
      // The sizes are used in turn until the stream runs out, and substr shortens the last chunk.
      // A size of 0 writes an empty chunk without moving on, so the list needs at least one size
      // above 0 or the loop doesn't end.
      const std::size_t n = idat_sizes.empty() ? stream.size() : idat_sizes[i % idat_sizes.size()];
      out += chunk("IDAT", stream.substr(at, n));
      at += n;
    }
    return out + chunk("IEND", "");
  }
};

std::string with_bad_crc(std::string chunk_bytes) {
  // The CRC is the chunk's last four bytes, so this spoils the check and leaves the type and data
  // as they were.
  chunk_bytes.back() ^= 1;
  return chunk_bytes;
}

// The decoded picture as text (its size and a digest of its pixels), or the error.
std::string outcome(const std::function<Image()>& decode) {
  // Only ImageError becomes text; another exception escapes and fails the test. The "error" prefix
  // is what the tests look for to tell a refusal from a picture. The digest is std::hash, good for
  // comparing within one run but not for writing down as an expected value.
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
  // Every call writes the same file name, so calls that share a directory must run one after
  // another.
  const auto path = dir.write("cover.png", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const std::string answer = outcome([&] { return decode_png_file(fd, 1000, how); });
  ::close(fd);
  return answer;
}

TEST(MediaPng, RepackedPixelDataDecodesToTheSamePixelsAsZlibAlone) {
  // Everything below compares the re-packing mode, so the whole test is skipped. The other tests
  // guard just their checks of that mode and still compare the fastest one with zlib.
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
    // zlib has to decode the picture first; otherwise two equal errors would pass for agreement.
    EXPECT_EQ(zlib.find("error"), std::string::npos) << c.name << ": " << zlib;
    EXPECT_EQ(from_bytes(bytes, PngInflate::repacked), zlib) << c.name;
    EXPECT_EQ(from_file(dir, bytes, PngInflate::repacked), zlib) << c.name;
  }
}

TEST(MediaPng, FilesTheRepackerRefusesGetTheAnswerZlibAloneGives) {
  Png base;
  base.idat_sizes = {1000};
  const std::string good = base.bytes();
  // The search finds the chunk's type, and its length field starts four bytes earlier.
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
  // A full chunk is 1000 bytes of data and 12 of length, type and CRC, so the second one ends at
  // first_idat + 2024. Two bytes before that end is the third byte of its CRC.
  bad_crc[first_idat + 2 * (12 + 1000) - 2] ^= 1;  // inside the second IDAT chunk's CRC
  std::string cut = good;
  // Four whole chunks take 4048 bytes. The cut falls 952 bytes into the fifth, after its 8-byte
  // head and 944 bytes of its data.
  cut.resize(first_idat + 5000);
  // An empty expected answer means that zlib draws the picture despite the flaw. In the window
  // case 0x68 declares 2^(6 + 8) = 16,384 bytes, and 0x6805 is 31 * 859, so the header passes its
  // own check and only the distances are wrong.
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
      // Just the prefix is compared, which leaves the wording of the re-packer's refusal free. It
      // must refuse even the files zlib accepts, such as one with data after the stream.
      EXPECT_EQ(from_bytes(c.bytes, PngInflate::repacked).substr(0, 6), "error:") << c.name;
    }
  }
}

// A stream whose only flaw is its Adler-32, laid out in every way that moves where its last bytes
// arrive: the picture is drawn or refused as libpng with zlib alone does it.
TEST(MediaPng, AWrongAdler32GetsTheVerdictZlibGives) {
  morvel_test::TempDir dir;
  // The compressed stream's length, for layouts that cut its trailer apart.
  const auto stream_size = [](Png p) {
    // The picture must still have its single IDAT chunk here, so that the chunk's length is the
    // whole stream's. The damage added later flips one bit and keeps that length. The length is
    // read from its low three bytes, which is enough below 16 MiB.
    const std::string bytes = p.bytes();
    const std::size_t type = bytes.find("IDAT");
    return (std::size_t{static_cast<unsigned char>(bytes[type - 3])} << 16) |
           (std::size_t{static_cast<unsigned char>(bytes[type - 2])} << 8) | static_cast<unsigned char>(bytes[type - 1]);
  };
  // The cases of 65535 bytes are 255 rows of 256 pixels and a filter byte, 255 * 257, the most one
  // stored block can hold. The large flat one is 450 * 3601 = 1,620,450 bytes.
  const struct {
    std::string name;
    std::function<void(Png&)> make;  // from the default: 301 x 197 RGB 8-bit in one IDAT chunk
  } cases[] = {
      {"one IDAT chunk", [](Png&) {}},
      {"IDAT chunks of 8 KiB", [](Png& p) { p.idat_sizes = {8192}; }},
      {"IDAT chunks of 1 byte", [](Png& p) { p.width = 40; p.height = 30; p.idat_sizes = {1}; }},
      {"the Adler-32 alone in the last IDAT chunk", [&](Png& p) { p.idat_sizes = {stream_size(p) - 4, 4}; }},
      {"the Adler-32 across the last two IDAT chunks", [&](Png& p) { p.idat_sizes = {stream_size(p) - 2, 2}; }},
      {"the last row and the Adler-32 alone in the last chunk", [&](Png& p) { p.idat_sizes = {stream_size(p) - 40, 40}; }},
      {"stored blocks", [](Png& p) { p.level = 0; }},
      {"stored blocks, 65535 bytes of pixel data", [](Png& p) { p.colour = 0; p.width = 256; p.height = 255; p.level = 0; }},
      {"flat, 65535 bytes of pixel data", [](Png& p) { p.colour = 0; p.width = 256; p.height = 255; p.flat = true; }},
      {"flat, 1.6 MB of pixel data in IDAT chunks of 100 bytes",
       [](Png& p) { p.width = 1200; p.height = 450; p.flat = true; p.idat_sizes = {100}; }},
      {"interlaced", [](Png& p) { p.width = 97; p.height = 61; p.interlaced = true; p.idat_sizes = {777}; }},
  };
  for (const auto& c : cases) {
    for (const int bit : {0, 13, 31}) {
      Png png;
      c.make(png);
      // Bits are counted from the end of the stream, where the Adler-32 lies high byte first. Bit
      // 0 is in the last byte, bit 13 is bit 5 of the byte before it, and bit 31 is the top bit of
      // the checksum's first byte.
      png.damage_stream = [bit](std::string& s) { s[s.size() - 1 - bit / 8] ^= static_cast<char>(1 << (bit % 8)); };
      const std::string bytes = png.bytes();
      const std::string zlib = from_bytes(bytes, PngInflate::zlib);
      EXPECT_EQ(from_bytes(bytes, PngInflate::fastest), zlib) << c.name << ", bit " << bit;
      EXPECT_EQ(from_file(dir, bytes, PngInflate::fastest), zlib) << c.name << ", bit " << bit;
      if (png_repacking_built()) {
        EXPECT_EQ(from_bytes(bytes, PngInflate::repacked).substr(0, 6), "error:") << c.name << ", bit " << bit;
      }
    }
  }
}

// Deflate written bit by bit, for streams no compressor would make.
struct BitWriter {
  std::string out;
  std::uint64_t acc = 0;
  int n = 0;
  // Deflate packs numbers from their lowest bit, so a new value goes in above the bits still
  // waiting. Fewer than 8 wait between calls, which leaves ample room in acc. The value must fit
  // in `bits`, since higher bits would run into the next field.
  void put(std::uint32_t v, int bits) {
    acc |= std::uint64_t{v} << n;
    for (n += bits; n >= 8; n -= 8, acc >>= 8) out += static_cast<char>(acc & 0xff);
  }
  // A Huffman code goes out from its most significant bit.
  void code(std::uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) put((c >> i) & 1, 1);
  }
  // The last partial byte is filled up with zero bits, so that what follows the deflate data
  // starts on a byte boundary.
  std::string bytes() const { return n > 0 ? out + static_cast<char>(acc & 0xff) : out; }
};

// Gives codes from lengths by deflate's rule: shorter codes first, equal lengths in symbol order.
// Lengths {2, 1, 3, 3} give 10, 0, 110 and 111. A length of 0 means an unused symbol. Lengths may
// go up to 15, and sets that are incomplete or over-subscribed are not rejected, because the tests
// need to write them.
std::vector<std::uint32_t> canonical(const std::vector<int>& lengths) {
  int count[16] = {};
  for (const int l : lengths) ++count[l];
  count[0] = 0;
  std::uint32_t next[16] = {};
  for (std::uint32_t len = 1, code = 0; len <= 15; ++len) next[len] = code = (code + count[len - 1]) << 1;
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s) codes[s] = lengths[s] != 0 ? next[lengths[s]]++ : 0;
  return codes;
}

// {{255, 8}, {2, 9}} becomes 257 lengths: 8 for symbols 0 to 254, then 9 for 255 and 256.
std::vector<int> runs(std::initializer_list<std::pair<int, int>> count_and_length) {
  std::vector<int> out;
  for (const auto& [count, length] : count_and_length) out.insert(out.end(), count, length);
  return out;
}

// A literal (dist < 0) or a length symbol with its extra bits and a distance symbol with its own.
struct Item {
  int symbol;
  // Extra bits are added to the symbol's base: {284, 31, 0} is a length of 227 + 31 = 258 at
  // distance 1.
  std::uint32_t extra = 0;
  int dist = -1;
  std::uint32_t dist_extra = 0;
};
std::vector<Item> literals(std::string_view bytes) {
  std::vector<Item> out;
  // Without the cast, bytes from 0x80 up would become negative symbols where char is signed.
  for (const char c : bytes) out.push_back({static_cast<unsigned char>(c)});
  return out;
}

// The lengths cover 288 symbols. Deflate gives 286 and 287 codes but no meaning, which lets a test
// write 286.
const std::vector<int> k_fixed_literals = runs({{144, 8}, {112, 9}, {24, 7}, {8, 8}});

// Writes items in the order an inflater reads them: the code, then for a match the length's extra
// bits, the distance code and its extra bits. A symbol outside the tables makes at() throw, while
// one of length 0 writes no bits, as happens to the end-of-block symbol in the case that has no
// code for it.
void put_items(BitWriter& w, const std::vector<int>& lit, const std::vector<int>& dist, const std::vector<Item>& items) {
  constexpr int length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  const auto lit_codes = canonical(lit), dist_codes = canonical(dist);
  for (const Item& i : items) {
    w.code(lit_codes.at(static_cast<std::size_t>(i.symbol)), lit.at(static_cast<std::size_t>(i.symbol)));
    if (i.dist < 0) continue;
    w.put(i.extra, i.symbol >= 257 && i.symbol < 286 ? length_extra[i.symbol - 257] : 0);
    w.code(dist_codes.at(static_cast<std::size_t>(i.dist)), dist.at(static_cast<std::size_t>(i.dist)));
    // From 4 on, each pair of distance symbols takes one bit more than the pair before: 4 and 5
    // take 1, and 28 and 29 take 13.
    w.put(i.dist_extra, i.dist < 4 ? 0 : i.dist / 2 - 1);
  }
}

void put_fixed(BitWriter& w, bool last, std::vector<Item> items) {
  w.put(last ? 1 : 0, 1);
  // Block type 1 means the fixed codes. In a last block the three header bits together are 1 + (1
  // << 1) = 3.
  w.put(1, 2);
  items.push_back({256});
  // All 32 five-bit distance codes are given, including 30 and 31, which deflate reserves, so that
  // a test can write one of them.
  put_items(w, k_fixed_literals, std::vector<int>(32, 5), items);
}

// A dynamic block: its code lengths are written with 4-bit codes for the code-length symbols in
// `length_symbols` (sixteen make a complete code), literally unless `written` lists the symbols.
struct Dynamic {
  std::vector<int> lit = runs({{255, 8}, {2, 9}});  // a complete code for 0..256
  // One distance code of a single bit is incomplete, but it is a form that zlib lets through.
  std::vector<int> dist = {1};
  // Any length used in lit or dist must be listed here. An unlisted one would go out as code 0,
  // which belongs to the first listed symbol.
  std::vector<int> length_symbols = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<std::pair<int, std::uint32_t>> written;  // code-length symbols with their extra bits
};

void put_dynamic(BitWriter& w, bool last, const Dynamic& d, std::vector<Item> items) {
  constexpr int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  w.put(last ? 1 : 0, 1);
  w.put(2, 2);
  // The count is sent less 257, so 257 codes go out as 0 and 287 as 30. With fewer than 257
  // lengths the subtraction would wrap.
  w.put(static_cast<std::uint32_t>(d.lit.size() - 257), 5);
  w.put(static_cast<std::uint32_t>(d.dist.size() - 1), 5);
  // This count is sent less 4: 15 announces all 19 code-length lengths, so the loop over `order`
  // writes each of them, zeros included.
  w.put(15, 4);
  std::vector<int> cl(19, 0);
  for (const int s : d.length_symbols) cl[static_cast<std::size_t>(s)] = 4;
  for (const int s : order) w.put(static_cast<std::uint32_t>(cl[static_cast<std::size_t>(s)]), 3);
  const auto cl_codes = canonical(cl);
  auto written = d.written;
  // By default each length is sent as its own symbol. A case fills `written` when it needs the
  // repeat symbols 16 to 18, which carry 2, 3 and 7 extra bits.
  if (written.empty()) {
    for (const int l : d.lit) written.push_back({l, 0});
    for (const int l : d.dist) written.push_back({l, 0});
  }
  for (const auto& [symbol, extra] : written) {
    w.code(cl_codes[static_cast<std::size_t>(symbol)], 4);
    w.put(extra, symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0);
  }
  items.push_back({256});
  put_items(w, d.lit, d.dist, items);
}

std::string inflated(const std::string& zlib_stream) {
  // Ample room: the picture png_with_stream makes has 17 rows of 32 bytes, 544 in all.
  std::string out(1 << 20, '\0');
  uLongf size = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(zlib_stream.data()),
                       static_cast<uLong>(zlib_stream.size())),
            Z_OK);
  out.resize(size);
  return out;
}

// A PNG whose pixel data is the stream `write` makes of the picture's filtered rows; `decoded` is
// what the stream inflates to (for the Adler-32), when it is not those rows.
std::string png_with_stream(const std::function<void(BitWriter&, const std::string&)>& write,
                            const std::function<std::string(const std::string&)>& decoded = nullptr) {
  Png png;
  png.width = 31;
  png.height = 17;
  png.colour = 0;
  // Uses the damage hook to replace the whole stream: the compressed rows are inflated again and
  // handed to `write`, which encodes them its own way. The references stay valid because the hook
  // runs inside png.bytes(), before this function returns.
  png.damage_stream = [&](std::string& stream) {
    const std::string raw = inflated(stream);
    BitWriter w;
    write(w, raw);
    const std::string out = decoded ? decoded(raw) : raw;
    // The checksum matches what the stream is meant to inflate to, so that a refusal comes from
    // the deflate flaw and not from the Adler-32.
    const auto adler = adler32(1, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    stream = "\x78\x01" + w.bytes() + be32(static_cast<std::uint32_t>(adler));
  };
  return png.bytes();
}

// Past its first 256 KiB of pixel data the re-packer may hand a picture to zlib alone (pixel data
// with few bytes for each deflate symbol): libpng has read rows through it by then, and the
// decode starts again from the file's start.
TEST(MediaPng, APictureHandedToZlibMidwayDecodesAsZlibAloneDoes) {
  morvel_test::TempDir dir;
  const struct {
    std::string name;
    std::function<void(Png&)> make;  // from 700 x 300 RGB 8-bit (630 KB of pixel data)
  } cases[] = {
      {"dense", [](Png&) {}},
      {"dense, in IDAT chunks of 8 KiB", [](Png& p) { p.idat_sizes = {8192}; }},
      {"dense, Adler-32 wrong", [](Png& p) { p.damage_stream = [](std::string& s) { s.back() ^= 1; }; }},
      {"dense, damaged past the measured part",
       [](Png& p) { p.damage_stream = [](std::string& s) { s[s.size() * 3 / 4] ^= 0x55; }; }},
      {"stored blocks", [](Png& p) { p.level = 0; }},
      {"stored blocks, Adler-32 wrong",
       [](Png& p) {
         p.level = 0;
         p.damage_stream = [](std::string& s) { s.back() ^= 1; };
       }},
  };
  for (const auto& c : cases) {
    Png png;
    png.width = 700;
    png.height = 300;
    c.make(png);
    const std::string bytes = png.bytes();
    // The answer isn't held to a picture or an error, as some cases are damaged; what counts is
    // that both routes agree on it.
    const std::string zlib = from_bytes(bytes, PngInflate::zlib);
    EXPECT_EQ(from_bytes(bytes, PngInflate::fastest), zlib) << c.name;
    EXPECT_EQ(from_file(dir, bytes, PngInflate::fastest), zlib) << c.name;
  }
}

TEST(MediaPng, DeflateFlawsGetTheVerdictZlibGives) {
  const auto dynamic = [](Dynamic d) {
    return [d](BitWriter& w, const std::string& raw) { put_dynamic(w, true, d, literals(raw)); };
  };
  const auto with = [](auto change) {
    Dynamic d;
    change(d);
    return d;
  };
  const auto fixed = [](std::vector<Item> before) {
    return [before](BitWriter& w, const std::string& raw) {
      auto items = before;
      // With items in front, the first of them stands in for raw[0], so the literals go on from
      // raw[1]. With none, all of raw is written.
      const auto rest = literals(raw.substr(items.empty() ? 0 : 1));
      items.insert(items.end(), rest.begin(), rest.end());
      put_fixed(w, true, items);
    };
  };
  // The code sets mostly break one rule at a time. 257 codes of 9 bits fill 257/512 of the code
  // space and 257 of 8 bits overfill it at 257/256. The 287 codes fill it exactly, 225/256 +
  // 62/512 = 1, as do 32 distance codes of 5 bits, so there the count alone is at fault.
  const struct {
    std::string name;
    std::function<void(BitWriter&, const std::string&)> write;
    bool zlib_accepts;
    std::function<std::string(const std::string&)> decoded = nullptr;
  } cases[] = {
      {"complete codes", dynamic(Dynamic{}), true},
      {"literal/length code incomplete: 257 codes of 9 bits",
       dynamic(with([](Dynamic& d) { d.lit = runs({{257, 9}}); })), false},
      {"literal/length code over-subscribed", dynamic(with([](Dynamic& d) { d.lit = runs({{257, 8}}); })), false},
      {"no end-of-block code", dynamic(with([](Dynamic& d) { d.lit = runs({{256, 8}, {1, 0}}); })), false},
      {"287 literal/length codes", dynamic(with([](Dynamic& d) { d.lit = runs({{225, 8}, {62, 9}}); })), false},
      {"distance code incomplete: two codes of 2 bits", dynamic(with([](Dynamic& d) { d.dist = {2, 2}; })), false},
      {"distance code over-subscribed", dynamic(with([](Dynamic& d) { d.dist = {1, 1, 1}; })), false},
      {"no distance code", dynamic(with([](Dynamic& d) { d.dist = {0}; })), true},
      {"32 distance codes", dynamic(with([](Dynamic& d) { d.dist = runs({{32, 5}}); })), false},
      {"code-length code incomplete",
       dynamic(with([](Dynamic& d) { d.length_symbols = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}; })), false},
      {"code-length repeat with nothing before it", dynamic(with([](Dynamic& d) {
         d.length_symbols = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16};
         d.written = {{16, 0}};
       })),
       false},
      {"code-length repeat past the last code", dynamic(with([](Dynamic& d) {
         d.length_symbols = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17};
         d.dist = {1, 0, 0};
         for (const int l : d.lit) d.written.push_back({l, 0});
         d.written.push_back({1, 0});
         // Symbol 17 with 7 extra stands for 3 + 7 = 10 zero lengths, but after 257 literal
         // lengths and one distance length just two of the 260 announced remain.
         d.written.push_back({17, 7});
       })),
       false},
      {"fixed codes", fixed({}), true},
      {"fixed literal/length symbol 286", fixed({{0}, {286}}), false},
      {"fixed distance symbol 30", fixed({{0}, {257, 0, 30}}), false},
      {"distance before the start", fixed({{257, 0, 0}}), false},
      {"length 258 as symbol 284 with 31 extra",
       [](BitWriter& w, const std::string& raw) {
         // One literal and a match of 258 at distance 1 make 259 copies of raw[0], so the literals
         // resume at raw[259]. raw[0] is the first row's filter type, 0, which is also valid as
         // the filter type of the later rows it overwrites.
         std::vector<Item> items{{static_cast<unsigned char>(raw[0])}, {284, 31, 0}};
         const auto rest = literals(raw.substr(259));
         items.insert(items.end(), rest.begin(), rest.end());
         put_fixed(w, true, items);
       },
       true, [](const std::string& raw) { return std::string(259, raw[0]) + raw.substr(259); }},
      {"incomplete code in the second block",
       [](BitWriter& w, const std::string& raw) {
         // The first block is sound and yields 100 bytes, so the flaw turns up when output has
         // already been produced.
         put_fixed(w, false, literals(raw.substr(0, 100)));
         Dynamic d;
         d.lit = runs({{257, 9}});
         put_dynamic(w, true, d, literals(raw.substr(100)));
       },
       false},
      {"stored lengths that don't match",
       [](BitWriter& w, const std::string& raw) {
         // The last-block bit with type 0, stored; five more bits reach the byte boundary where
         // the lengths begin.
         w.put(1, 3);
         w.put(0, 5);
         w.put(static_cast<std::uint32_t>(raw.size()), 16);
         // The second length should be the complement of the first. For 544 (0x0220) that is
         // 0xfddf, and this writes 0xfdde, wrong in its lowest bit.
         w.put(static_cast<std::uint32_t>(raw.size()) ^ 0xfffe, 16);
         // Appending straight to `out` works because 3 + 5 + 16 + 16 bits are five whole bytes,
         // which leaves none waiting in acc.
         w.out += raw;
       },
       false},
      {"reserved block type", [](BitWriter& w, const std::string&) { w.put(7, 3); }, false},
  };
  for (const auto& c : cases) {
    const std::string bytes = png_with_stream(c.write, c.decoded);
    const std::string zlib = from_bytes(bytes, PngInflate::zlib);
    // Checks the case itself: a stream zlib judges otherwise than listed no longer shows the flaw
    // it is named for.
    EXPECT_EQ(zlib.find("error") == std::string::npos, c.zlib_accepts) << c.name << ": " << zlib;
    EXPECT_EQ(from_bytes(bytes, PngInflate::fastest), zlib) << c.name;
    if (!c.zlib_accepts && png_repacking_built()) {
      EXPECT_EQ(from_bytes(bytes, PngInflate::repacked).substr(0, 6), "error:") << c.name;
    }
  }
}

TEST(MediaPng, RandomBitFlipsGetTheVerdictZlibGives) {
  Png png;
  png.width = 40;
  png.height = 24;
  png.colour = 0;
  png.level = 9;
  const std::string good = png.bytes();
  const std::size_t type = good.find("IDAT");
  // Two length bytes are enough, because the rows are just 24 * 41 = 984 bytes before compression.
  const std::size_t length = (std::size_t{static_cast<unsigned char>(good[type - 2])} << 8) |
                             static_cast<unsigned char>(good[type - 1]);
  std::mt19937 rng(50);
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string bad = good;
    // The data starts after the four type bytes. A flip can land anywhere in the stream, its
    // header and Adler-32 included.
    const std::size_t at = type + 4 + rng() % length;
    bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
    // The chunk's CRC made right again, so the flaw reaches the inflater.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(bad.data() + type), static_cast<uInt>(4 + length));
    bad.replace(type + 4 + length, 4, be32(static_cast<std::uint32_t>(crc)));
    const std::string zlib = from_bytes(bad, PngInflate::zlib);
    refused += zlib.starts_with("error") ? 1 : 0;
    EXPECT_EQ(from_bytes(bad, PngInflate::fastest), zlib) << "byte " << at - type - 4;
  }
  // Keeps the comparison meaningful: if nearly every flip still decoded, agreement would say
  // little about refusals.
  EXPECT_GT(refused, 100);
}

}  // namespace

