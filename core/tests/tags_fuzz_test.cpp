// Mutated audio files against the tag reader: every outcome is tags or a TagReadError, never a
// crash or a hang. Runs for MORVEL_FUZZ_SECONDS (default 3) from MORVEL_FUZZ_SEED (default 1);
// longer runs under the sanitizers are the real fuzzing.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "morvel_core/tags.hpp"
#include "morvel_core/tagwrite.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tags_fuzz_test {

using namespace std::chrono_literals;
namespace tags = morvel_core::tags;

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtol(v, nullptr, 10) : fallback;
}

std::string mutate(std::string data, std::mt19937& rng) {
  const auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : std::size_t{rng()} % n; };
  // Headers and tags live near the start: aim most changes there.
  const auto offset = [&] { return rng() % 4 != 0 ? pick(std::min<std::size_t>(data.size(), 8192)) : pick(data.size()); };
  switch (rng() % 5) {
    case 0:  // flip a few bytes
      for (int i = 1 + static_cast<int>(rng() % 16); i > 0 && !data.empty(); --i) data[offset()] ^= static_cast<char>(1 + rng() % 255);
      break;
    case 1: {  // a hostile 32-bit size in either byte order
      static constexpr std::uint32_t sizes[] = {0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0, 1, 0x10000000};
      const std::uint32_t v = sizes[rng() % std::size(sizes)];
      const std::size_t at = offset();
      for (int i = 0; i < 4 && at + static_cast<std::size_t>(i) < data.size(); ++i) {
        data[at + static_cast<std::size_t>(i)] = static_cast<char>(rng() % 2 ? v >> (8 * i) : v >> (24 - 8 * i));
      }
      break;
    }
    case 2:  // cut short
      data.resize(pick(data.size() + 1));
      break;
    case 3: {  // a block repeated
      const std::size_t at = offset();
      const std::size_t len = std::min<std::size_t>(pick(512) + 1, data.size() - at);
      data.insert(at, data.substr(at, len));
      break;
    }
    default:  // a block zeroed
      for (std::size_t at = offset(), n = pick(256) + 1; n > 0 && at < data.size(); --n, ++at) data[at] = '\0';
      break;
  }
  return data;
}

TEST(TagsFuzz, MutatedFilesGiveTagsOrAReadError) {
  morvel_test::TempDir dir;
  const std::vector<morvel_test::Picture> pictures{{4, std::string(300, 'b')}, {3, std::string(500, 'f')}};
  std::vector<std::pair<std::string, std::string>> seeds;  // extension, bytes
  for (const std::string format : {"mp3", "flac", "wav", "aiff", "m4a"}) {
    morvel_test::AudioSpec spec{format, "seed." + format, 0.3,
                                {{"title", "Title (Mix)"}, {"artist", "Artist"}, {"album", "Album"}, {"track", "3/9"},
                                 {"date", "2024"}, {"comment", "c"}},
                                4, format == "mp3", "comment", {}, pictures};
    if (format == "aiff") spec.id3v2_version = 0;  // keep the text chunks as the primary tag
    const auto path = morvel_test::make_audio(dir.path(), spec);
    seeds.emplace_back(format, morvel_test::read_file(path));
  }
  seeds.emplace_back("aiff", seeds[3].second);  // once more with an ID3 chunk below
  {
    morvel_test::AudioSpec spec{"aiff", "id3.aiff", 0.3, {{"title", "T"}}, 3, false, "c", {}, pictures};
    seeds.back().second = morvel_test::read_file(morvel_test::make_audio(dir.path(), spec));
  }

  const auto seed = static_cast<std::uint32_t>(env_number("MORVEL_FUZZ_SEED", 1));
  const auto budget = std::chrono::seconds(env_number("MORVEL_FUZZ_SECONDS", 3));
  std::mt19937 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  long runs = 0, errors = 0;
  // At least min_runs files whatever the machine's load; more while the time budget lasts.
  constexpr long min_runs = 60;
  while (runs < min_runs || std::chrono::steady_clock::now() - start < budget) {
    const auto& [ext, bytes] = seeds[static_cast<std::size_t>(runs) % seeds.size()];
    std::string data = mutate(bytes, rng);
    if (rng() % 3 == 0) data = mutate(std::move(data), rng);
    const auto path = dir / ("case." + ext);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
    const auto t0 = std::chrono::steady_clock::now();
    try {
      (void)tags::read(path);
    } catch (const tags::TagReadError&) {
      ++errors;
    }
    (void)tags::front_cover(path);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (took > 2s) {
      const auto keep = dir.path().parent_path() / ("morvel-fuzz-slow." + ext);
      std::filesystem::copy_file(path, keep, std::filesystem::copy_options::overwrite_existing);
      ADD_FAILURE() << "a read took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                    << " ms; the file is kept at " << keep;
    }
    ++runs;
  }
  std::cout << runs << " mutated files read (seed " << seed << "), " << errors << " read errors\n";
  EXPECT_GT(runs, 50);
}

// An MP4 file whose one tag item claims `item_size` bytes (64-bit atom sizes), made that long with a
// hole: the claim is true to the file, so only the readers' own limits stand in the way.
void write_sparse_mp4(const std::filesystem::path& path, std::uint64_t item_size) {
  std::string head("\0\0\0\x14" "ftypM4A \0\0\0\0M4A ", 20);
  const auto atom = [&](std::string_view name, std::uint64_t size) {
    head += std::string("\0\0\0\1", 4);
    head += name;
    for (int i = 7; i >= 0; --i) head += static_cast<char>(size >> (8 * i));
  };
  const std::uint64_t ilst = 16 + item_size, meta = 16 + 4 + ilst, udta = 16 + meta, moov = 16 + udta;
  atom("moov", moov);
  atom("udta", udta);
  atom("meta", meta);
  head += std::string(4, '\0');  // version and flags
  atom("ilst", ilst);
  atom("\xA9nam", item_size);
  std::ofstream(path, std::ios::binary).write(head.data(), static_cast<std::streamsize>(head.size()));
  std::filesystem::resize_file(path, 20 + moov);
}

TEST(TagsFuzz, ClaimedLengthsPastFourGibibytesOnASparseFile) {
  morvel_test::TempDir dir;
  const auto path = dir / "huge.m4a";
  for (const std::uint64_t item : {(std::uint64_t{1} << 32) + 100}) {
    SCOPED_TRACE(item);
    write_sparse_mp4(path, item);
    // Tags or a clear error from both readers; the sanitizers catch a read past a buffer. The
    // scanner's reader never takes the claimed gigabytes into memory.
    const auto peak_mib = [] {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      return usage.ru_maxrss / 1024;
    };
    const long before = peak_mib();
    try {
      (void)tags::read(path);
    } catch (const tags::TagReadError&) {
    }
    EXPECT_LT(peak_mib() - before, 1024);
    try {
      (void)morvel_core::tagwrite::read_written(path);
    } catch (const morvel_core::tagwrite::TagWriteError&) {
    }
  }
}

}  // namespace tags_fuzz_test
