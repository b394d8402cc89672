// Cache file names: SipHash-1-3 against its known answers, and each cache's own byte layout.

#include <gtest/gtest.h>

#include <string>

#include "cache_name/cache_name.hpp"

namespace {

using namespace morvel::cache_name;

// Pins the names given to cached media files. The hash is checked against fixed digests, and each
// name function against a hash of its key bytes written out by hand, so a field that moves or
// changes width fails here. The helper gives integers low byte first: le(320, 4) is the bytes 40
// 01 00 00.
std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

TEST(MediaCacheName, SipHashKnownAnswers) {
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(hex(siphash13("")), "d1fba762150c532c");
  EXPECT_EQ(hex(siphash13("abc")), "c03bc3a0042630f2");
  EXPECT_EQ(hex(siphash13(fifteen)), "f30eb725bb91c9ea");
  // Fed in pieces of every split, the value is the same.
  for (std::size_t split = 0; split <= fifteen.size(); ++split) {
    SipHash13 h;
    h.write(std::string_view(fifteen).substr(0, split));
    h.write(std::string_view(fifteen).substr(split));
    EXPECT_EQ(hex(h.finish()), "f30eb725bb91c9ea") << split;
  }
  // Leading zeros are kept, so a small hash still gives a name of sixteen digits.
  EXPECT_EQ(hex(0x1), "0000000000000001");
}

TEST(MediaCacheName, PathsHashWithoutSeparatorsOrDotComponents) {
  const struct {
    const char* path;
    const char* bytes;
  } cases[] = {
      {"/Music/In/a.mp3", "MusicIna.mp3"},
      {"/Music//In/./a.mp3", "MusicIna.mp3"},
      {"/Music/In/.", "MusicIn"},
      {"/Music/In/.hidden", "MusicIn.hidden"},
      {"/Music/In/../a", "MusicIn..a"},
      {"/", ""},
  };
  for (const auto& c : cases) {
    SipHash13 h;
    h.write_path(c.path);
    const std::string bytes = c.bytes;
    // The joined components are followed by their byte count: "/Music/In/a.mp3" is hashed as
    // "MusicIna.mp3" and then 12 in eight bytes.
    EXPECT_EQ(h.finish(), siphash13(bytes + le(bytes.size(), 8))) << c.path;
  }
}

TEST(MediaCacheName, EachCacheHasItsOwnLayout) {
  const std::string path = "Ma.aiff" + le(7, 8);  // "/M/a.aiff"
  const std::string version = "\"803-1f-4d2-6553f100.000000000-6553f100.000000001\"";
  EXPECT_EQ(transcode_name("/M/a.aiff", version, true, 320),
            hex(siphash13(path + version + le(version.size(), 8) + "\x01" + le(320, 4))));
  // The zero byte needs the counted constructor, because a literal "\0" would end at once and
  // append nothing.
  EXPECT_EQ(transcode_name("/M/a.aiff", version, false, 256),
            hex(siphash13(path + version + le(version.size(), 8) + std::string(1, '\0') + le(256, 4))));
  EXPECT_EQ(cover_name("/M/a.aiff", true, 1700000000, 1234, 600),
            hex(siphash13(path + "\x01" + le(1700000000, 8) + le(1234, 8) + le(600, 4))));
  // The waveform key has 1234 before 1700000000, the reverse of the cover key above.
  EXPECT_EQ(peaks_name("/M/a.aiff", 1234, 1700000000, 999999999),
            hex(siphash13(path + le(1234, 8) + le(1700000000, 8) + le(999999999, 4))));
  // A time before the epoch is written as a signed value in the waveform key.
  EXPECT_EQ(peaks_name("/M/a.aiff", 1, -1, 0), hex(siphash13(path + le(1, 8) + le(~0ULL, 8) + le(0, 4))));
}

}  // namespace
