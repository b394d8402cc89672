#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "morvel_core/peaks.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace peaks_test {

namespace fs = std::filesystem;
using morvel_core::peaks::compute;
using morvel_core::peaks::Peaks;
using morvel_core::peaks::PeaksDocumentError;
using morvel_core::peaks::PeaksError;
using testing::Each;
using testing::Ge;
using testing::HasSubstr;
using testing::Le;

// Runs the ffmpeg program quietly (no shell); true when it succeeded.
bool run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-timelimit", "60", "-y"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Audio made by ffmpeg from a lavfi source ("sine=frequency=440:duration=2", "aevalsrc=...") into
// `name` (its extension picks the container), with extra output options.
fs::path make_audio(const morvel_test::TempDir& dir, const std::string& name, const std::string& source,
                    std::vector<std::string> options = {}) {
  const auto path = dir / name;
  std::vector<std::string> args{"-f", "lavfi", "-i", source};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(path.string());
  if (!run_ffmpeg(args)) throw std::runtime_error("ffmpeg could not make " + path.string());
  return path;
}

const std::string kSine = "sine=frequency=440:duration=2";

// How many file descriptors this process has open (to see that failures close what they opened).
size_t open_fds() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/dev/fd"), fs::directory_iterator()));
}

class PeaksTest : public testing::Test {
 protected:
  morvel_test::TempDir dir_;
};

// Output options that add a cover picture as a second, video stream.
std::vector<std::string> with_cover(std::vector<std::string> options) {
  options.insert(options.begin(), {"-f", "lavfi", "-i", "color=c=red:s=16x16:d=0.1", "-map", "0:a", "-map", "1:v",
                                   "-frames:v", "1", "-c:v", "mjpeg", "-disposition:v:0", "attached_pic"});
  return options;
}

TEST_F(PeaksTest, EveryLibraryFormatDecodes) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::uint64_t min_ms, max_ms;
  };
  const std::vector<Case> cases{
      {"t.wav", {}, 2000, 2000},
      {"t.aiff", {}, 2000, 2000},
      {"t.flac", {}, 2000, 2000},
      {"t.mp3", {"-c:a", "libmp3lame"}, 1990, 2060},
      {"t.m4a", {"-c:a", "aac"}, 1990, 2060},
      {"alac.m4a", {"-c:a", "alac"}, 2000, 2000},
      {"t.aac", {"-c:a", "aac", "-ar", "48000"}, 1990, 2060},
      {"t.ogg", {"-c:a", "flac"}, 2000, 2000},
      {"t.mka", {"-c:a", "pcm_s24le", "-ar", "96000"}, 2000, 2000},
      {"t.caf", {"-c:a", "pcm_s16be", "-ar", "22050"}, 2000, 2000},
      {"cover.mp3", with_cover({"-c:a", "libmp3lame"}), 1990, 2060},
      {"cover.flac", with_cover({}), 2000, 2000},
      {"cover.m4a", with_cover({"-c:a", "aac"}), 1990, 2060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto peaks = compute(make_audio(dir_, c.name, kSine, c.options), 800);
    EXPECT_EQ(peaks.peaks.size(), 800u);
    EXPECT_THAT(peaks.duration_ms, Ge(c.min_ms));
    EXPECT_THAT(peaks.duration_ms, Le(c.max_ms));
    // The sine source plays at 1/8 of full scale: 32 of 255.
    auto sorted = peaks.peaks;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_THAT(sorted[400], Ge(30));
    EXPECT_THAT(sorted[400], Le(34));
    EXPECT_THAT(sorted.back(), Le(40));
  }
}

// 2 s of 44.1 kHz stereo: 100 blocks of 882 frames, each filling 8 buckets. The tone sits in the
// right channel only, in the middle of every odd block.
TEST_F(PeaksTest, BlocksAreTwentyMillisecondsStretchedOverTheBuckets) {
  const auto path = make_audio(dir_, "blocks.wav",
                               "aevalsrc=exprs=0|0.5*sin(2*PI*440*t)*gt(mod(t*50\\,2)\\,1.1)*lt(mod(t*50\\,2)\\,1.9)"
                               ":s=44100:d=2",
                               {"-c:a", "pcm_s16le"});
  const auto peaks = compute(path, 800);
  EXPECT_EQ(peaks.duration_ms, 2000u);
  ASSERT_EQ(peaks.peaks.size(), 800u);
  for (size_t b = 0; b < 800; ++b) {
    const bool loud_block = (b / 8) % 2 == 1;
    if (loud_block) {
      EXPECT_THAT(peaks.peaks[b], Ge(125)) << "bucket " << b;
      EXPECT_THAT(peaks.peaks[b], Le(128)) << "bucket " << b;
    } else {
      EXPECT_EQ(peaks.peaks[b], 0) << "bucket " << b;
    }
  }
  // Fewer buckets than blocks: each bucket takes the loudest of its blocks; 0 buckets means 1.
  const auto four = compute(path, 4);
  EXPECT_THAT(four.peaks, Each(Ge(125)));
  EXPECT_EQ(compute(path, 0).peaks.size(), 1u);
  EXPECT_THAT(compute(path, 0).peaks[0], Ge(125));
}

TEST_F(PeaksTest, LevelsAreClippedToFullScale) {
  struct Case {
    std::string name, source;
    std::uint8_t want;
  };
  const std::vector<Case> cases{
      {"silence.wav", "anullsrc=r=48000:cl=mono", 0},
      {"square.wav", "aevalsrc=if(lt(mod(t*100\\,1)\\,0.5)\\,1\\,-1):s=48000", 255},
      {"loud.wav", "aevalsrc=2*sin(2*PI*440*t):s=48000", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto peaks = compute(make_audio(dir_, c.name, c.source, {"-t", "1", "-c:a", "pcm_f32le"}), 800);
    EXPECT_EQ(peaks.duration_ms, 1000u);
    EXPECT_THAT(peaks.peaks, Each(c.want));
  }
}

TEST_F(PeaksTest, NothingDecodedIsAFailureNotAFlatWaveform) {
  // Noise named .mp3 gets past the prober but yields no frame; a file with no samples likewise.
  std::mt19937 rng(11);
  std::string noise(200'000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::vector<fs::path> cases{dir_.write("noise.mp3", noise),
                                    make_audio(dir_, "empty.wav", "anullsrc=r=44100:cl=stereo", {"-t", "0"})};
  for (const auto& path : cases) {
    SCOPED_TRACE(path.filename().string());
    try {
      (void)compute(path, 800);
      ADD_FAILURE() << "decoded to a waveform";
    } catch (const morvel_core::peaks::PeaksError& e) {
      EXPECT_STREQ(e.what(), "no audio could be decoded");
    }
  }
}

TEST_F(PeaksTest, DamagedFilesStillGivePeaks) {
  // Garbage in the middle of an MP3 or FLAC stream: the bad packets are skipped.
  for (const std::string name : {"damaged.mp3", "damaged.flac"}) {
    SCOPED_TRACE(name);
    const auto path = make_audio(dir_, name, kSine, {"-ac", "2"});
    auto bytes = morvel_test::read_file(path);
    std::mt19937 rng(7);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i) bytes[i] = static_cast<char>(rng());
    dir_.write(name, bytes);
    const auto peaks = compute(path, 800);
    EXPECT_EQ(peaks.peaks.size(), 800u);
    EXPECT_THAT(peaks.duration_ms, Ge(1500u));
    EXPECT_THAT(peaks.duration_ms, Le(2100u));
  }
  // A file cut short: what could be read stands.
  const auto cut = make_audio(dir_, "cut.wav", kSine);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  const auto peaks = compute(cut, 800);
  EXPECT_THAT(peaks.duration_ms, Ge(990u));
  EXPECT_THAT(peaks.duration_ms, Le(1000u));
  EXPECT_THAT(peaks.peaks, Each(Ge(28)));
}

TEST_F(PeaksTest, RefusesWhatIsNotPlainAudio) {
  const auto wav = make_audio(dir_, "real.wav", kSine);
  ::mkfifo((dir_ / "fifo.wav").c_str(), 0600);
  const std::vector<std::pair<fs::path, std::string>> cases{
      {dir_ / "missing.mp3", "No such file or directory (os error 2)"},
      {dir_.path(), "Is a directory (os error 21)"},
      {dir_ / "fifo.wav", "not a regular file"},
      {dir_.write("empty.mp3", ""), ""},
      {dir_.write("notes.wav", "just some text, not audio at all\n"), ""},
      // A playlist or a concat script under an audio name is never followed to what it names.
      {dir_.write("list.aiff", "ffconcat version 1.0\nfile '" + wav.string() + "'\n"),
       "not an audio container (concat)"},
      {dir_.write("list.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile:" + wav.string() + "\n"),
       "not an audio container (hls)"},
      {dir_.write("short-list.mp3", "#EXTM3U\n#EXTINF:2,\nfile:" + wav.string() + "\n"), ""},
      {make_audio(dir_, "video.mp4", "testsrc=size=32x32:rate=5:duration=0.4", {"-c:v", "mpeg4"}), "no audio track"},
  };
  const auto fds_before = open_fds();
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path.string());
    try {
      compute(path, 800);
      ADD_FAILURE() << "expected PeaksError";
    } catch (const PeaksError& e) {
      EXPECT_THAT(e.what(), HasSubstr(message));
      EXPECT_STRNE(e.what(), "");
    }
  }
  EXPECT_EQ(open_fds(), fds_before);
}

TEST(PeaksDocument, WritesCompactJsonAndReadsItBack) {
  const Peaks p{{0, 7, 255}, 123456789012ull};
  EXPECT_EQ(p.serialize(), R"({"peaks":[0,7,255],"duration_ms":123456789012})");
  EXPECT_EQ(Peaks::deserialize(p.serialize()), p);
  EXPECT_EQ(Peaks{}.serialize(), R"({"peaks":[],"duration_ms":0})");
  EXPECT_EQ(Peaks::deserialize(R"({"duration_ms": 5, "extra": {"x": 1}, "peaks": [1, 2]})"), (Peaks{{1, 2}, 5}));
  for (const std::string bad : {
           R"({"peaks":[1,2]})",
           R"({"duration_ms":1})",
           R"({"peaks":[256],"duration_ms":1})",
           R"({"peaks":[-1],"duration_ms":1})",
           R"({"peaks":[1.5],"duration_ms":1})",
           R"({"peaks":["1"],"duration_ms":1})",
           R"({"peaks":[1],"duration_ms":-1})",
           R"({"peaks":[1],"duration_ms":2.5})",
           R"({"peaks":{},"duration_ms":1})",
           R"([1,2])",
           "",
           "{\"peaks\":[1",
       }) {
    EXPECT_THROW(Peaks::deserialize(bad), PeaksDocumentError) << bad;
  }
}

// Mutated files of every format: each gives peaks or a PeaksError, never a crash (run under ASan).
TEST_F(PeaksTest, MutatedFilesNeverCrash) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> formats{
      {"f.mp3", {}}, {"f.flac", {}}, {"f.wav", {}}, {"f.aiff", {}}, {"f.m4a", {"-c:a", "aac"}}};
  std::mt19937 rng(20261214);
  int decoded = 0, refused = 0;
  const auto fds_before = open_fds();
  for (const auto& [name, options] : formats) {
    auto opts = options;
    opts.insert(opts.end(), {"-t", "0.3", "-ac", "2"});
    const auto original = morvel_test::read_file(make_audio(dir_, "orig-" + name, kSine, opts));
    for (int round = 0; round < 80; ++round) {
      std::string bytes = original;
      const auto pos = [&] { return static_cast<size_t>(rng() % bytes.size()); };
      switch (round % 5) {
        case 0:  // scattered bytes
          for (int k = 0; k < 1 + round; ++k) bytes[pos()] = static_cast<char>(rng());
          break;
        case 4:  // bytes of the headers
          for (int k = 0; k < 1 + round % 8; ++k)
            bytes[rng() % std::min<size_t>(bytes.size(), 256)] = static_cast<char>(rng());
          break;
        case 1:  // a run of random bytes
          for (size_t i = pos(), n = 0; i < bytes.size() && n < 512; ++i, ++n) bytes[i] = static_cast<char>(rng());
          break;
        case 2:  // cut short
          bytes.resize(pos());
          break;
        default:  // a stretch repeated elsewhere
          bytes.insert(pos(), bytes.substr(pos(), 700));
          break;
      }
      const auto path = dir_.write("mutant-" + name, bytes);
      try {
        EXPECT_EQ(compute(path, 800).peaks.size(), 800u);
        ++decoded;
      } catch (const PeaksError&) {
        ++refused;
      }
    }
  }
  EXPECT_GT(decoded, 0);
  EXPECT_EQ(open_fds(), fds_before);
  RecordProperty("decoded", decoded);
  RecordProperty("refused", refused);
}

// FFmpeg comes with the decoder module, loaded on the first decode. When it can't be loaded, the
// decode fails saying which file and why, and the process goes on. The module is loaded once per
// process, so each case runs in a fresh process (a death test of the re-executing kind, which runs
// the test again there: the module paths are fixed ones) with the module's path overridden.
TEST_F(PeaksTest, ADecoderModuleThatCantBeLoadedIsNamedInTheError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto wav = make_audio(dir_, "t.wav", kSine);
  const struct {
    fs::path module;
    std::string reason;
  } cases[] = {
      {"/nonexistent/morvel-decoder.so", "No such file or directory"},
      {MORVEL_SOURCE_DIR "/core/tests/peaks_test.cpp", "invalid ELF header"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ::setenv("MORVEL_DECODER_MODULE", c.module.c_str(), 1);
          try {
            (void)compute(wav, 10);
          } catch (const morvel_core::peaks::DecoderUnavailable& e) {
            std::fputs(e.what(), stderr);
            std::_Exit(3);
          }
          std::_Exit(0);
        },
        testing::ExitedWithCode(3),
        testing::AllOf(HasSubstr("can't load the audio decoder module " + c.module.string() + ": "),
                       HasSubstr(c.reason)))
        << c.module;
  }
}

}  // namespace peaks_test
