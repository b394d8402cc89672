// Writing and verifying the tags of a 10 MB MP3, next to copying the same file on the same disk
// (the `cp` program and an in-process copy), which is what a tag write must stay within 3 times of.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvel_core/tagwrite.hpp"

namespace {

namespace fs = std::filesystem;

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// About 10 MB of 320 kb/s MP3 with a small ID3v2.3 tag (no room to spare, as encoders write it),
// made once per run with the ffmpeg program in a folder of the system's temporary disk.
class Track {
 public:
  Track() {
    std::string tmpl = (fs::temp_directory_path() / "morvel-tagwrite-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    original = dir_ / "original.mp3";
    if (!run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:duration=262", "-c:a", "libmp3lame", "-b:a",
              "320k", "-id3v2_version", "3", "-metadata", "title=Bench", "-metadata", "album=Original Album",
              original.string()})) {
      throw std::runtime_error("ffmpeg could not make " + original.string());
    }
  }
  ~Track() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path at(const std::string& name) const { return dir_ / name; }

  fs::path original;

 private:
  fs::path dir_;
};

const Track& track() {
  static const Track t;
  return t;
}

void size_counter(benchmark::State& state) {
  state.counters["file_MB"] = static_cast<double>(fs::file_size(track().original)) / 1e6;
}

// The `cp` program, as a user would copy the file.
void BM_CpProgram(benchmark::State& state) {
  const auto to = track().at("cp.mp3");
  for (auto _ : state) {
    if (!run({"cp", track().original.string(), to.string()})) state.SkipWithError("cp failed");
  }
  size_counter(state);
}

// The same copy without starting a program.
void BM_CopyInProcess(benchmark::State& state) {
  const auto to = track().at("copy.mp3");
  for (auto _ : state) {
    fs::copy_file(track().original, to, fs::copy_options::overwrite_existing);
  }
  size_counter(state);
}

morvel_core::tagwrite::AlbumTags tags_for(int i) {
  return {"09 DNB.LIQ E" + std::to_string(i % 5 + 1) + " Drum & Bass (Liquid)", "Drum & Bass",
          "#vocal #warm Great tune " + std::to_string(i)};
}

// A file tagged for the first time: its tag grows past the room it had, so the audio moves.
void BM_TagWriteVerifiedFirst(benchmark::State& state) {
  const auto path = track().at("first.mp3");
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(track().original, path, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    morvel_core::tagwrite::write(path, tags_for(i++), true);
  }
  size_counter(state);
}

// A file tagged again (a retag): the new tag fits the padding the first write left.
void BM_TagWriteVerifiedAgain(benchmark::State& state) {
  const auto path = track().at("again.mp3");
  fs::copy_file(track().original, path, fs::copy_options::overwrite_existing);
  morvel_core::tagwrite::write(path, tags_for(0), true);
  int i = 1;
  for (auto _ : state) {
    morvel_core::tagwrite::write(path, tags_for(i++), true);
  }
  size_counter(state);
}

BENCHMARK(BM_CpProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagWriteVerifiedFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagWriteVerifiedAgain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
