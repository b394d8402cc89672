// Peaks of a 6-minute track: the whole file decoded once and reduced to 800 buckets.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvel_core/peaks.hpp"

namespace {

namespace fs = std::filesystem;

// Six minutes of stereo noise under a tone, so that lossless compression works about as hard as
// on music; made once per run with the ffmpeg program.
class Tracks {
 public:
  Tracks() {
    std::string tmpl = (fs::temp_directory_path() / "morvel-peaks-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string. dir_ must
    // be set before encode() builds paths from it.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    mp3 = encode("six.mp3", {"-c:a", "libmp3lame", "-b:a", "320k"});
    flac = encode("six.flac", {"-c:a", "flac"});
  }
  ~Tracks() {
    // With an error code remove_all reports failure without throwing, as a destructor must.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path mp3, flac;

 private:
  fs::path encode(const std::string& name, const std::vector<std::string>& codec) {
    const auto out = dir_ / name;
    std::vector<std::string> args{"ffmpeg",
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:duration=360",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=220:sample_rate=44100:duration=360",
                                  "-filter_complex",
                                  "[0][1]amix=inputs=2,aformat=channel_layouts=stereo"};
    // ffmpeg applies options to the next file named, so the codec goes after the inputs and right
    // before the output path.
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(out.string());
    // The pointers lead into the strings of args, which must not change from here on. execvp needs
    // the null at the end.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // The child leaves with _exit if ffmpeg can't be started, so it runs no exit handlers or
    // destructors of the parent. The parent sees status 127 and throws.
    if (pid == 0) {
      ::execvp("ffmpeg", argv.data());
      ::_exit(127);
    }
    int status = 0;
    // A failed fork is tested first, since waitpid(-1) would wait for any child.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("ffmpeg could not make " + out.string());
    }
    return out;
  }

  fs::path dir_;
};

// The first call encodes both files, even when a filter selects one benchmark. The callers fetch
// the path before the loop, so encoding isn't timed.
const Tracks& tracks() {
  static const Tracks t;
  return t;
}

void run(benchmark::State& state, const fs::path& path) {
  for (auto _ : state) {
    auto peaks = morvel_core::peaks::compute(path, morvel_core::peaks::kDefaultBuckets);
    benchmark::DoNotOptimize(peaks);
  }
  // Size of the encoded file in millions of bytes: 360 s at 320 kbit/s is about 14.4 for the MP3.
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

void BM_PeaksMp3SixMinutes(benchmark::State& state) { run(state, tracks().mp3); }
void BM_PeaksFlacSixMinutes(benchmark::State& state) { run(state, tracks().flac); }

BENCHMARK(BM_PeaksMp3SixMinutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeaksFlacSixMinutes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
