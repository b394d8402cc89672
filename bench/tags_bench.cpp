// Tag reading over many generated files per format (warm cache), and how soon a folder watcher
// notices a new file two levels down.
//
//   build/release/bin/tags_bench --benchmark_filter=ReadTags
// Files per second per thread are the items_per_second column.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../core/tests/support/fixtures.hpp"
#include "../core/tests/support/temp_dir.hpp"
#include "morvel_core/tags.hpp"
#include "morvel_core/watch.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int files_per_format = 10'000;
const std::vector<std::string> formats{"mp3", "flac", "wav", "aiff", "m4a"};

// One folder per format holding `files_per_format` distinct copies of a tagged file with a cover.
struct Library {
  morvel_test::TempDir dir;
  std::map<std::string, std::vector<fs::path>> files;

  Library() {
    for (const auto& format : formats) {
      morvel_test::AudioSpec spec{format, "template/t." + format, 0.5,
                                  {{"title", "Some Track (Extended Mix)"}, {"artist", "Some Artist"},
                                   {"album", "Some Album"}, {"date", "2024-05-01"}, {"track", "3/12"}},
                                  4, false, "a comment", {}, {{3, std::string(40'000, 'j')}}};
      const auto tmpl = morvel_test::make_audio(dir.path(), spec);
      const auto folder = dir / format;
      fs::create_directories(folder);
      auto& list = files[format];
      for (int i = 0; i < files_per_format; ++i) {
        list.push_back(folder / (std::to_string(i) + " Artist - Title." + format));
        fs::copy_file(tmpl, list.back());
      }
    }
  }
};

Library& library() {
  static Library lib;
  return lib;
}

void BM_ReadTags(benchmark::State& state, const std::string& format) {
  const auto& list = library().files.at(format);
  // Each thread reads its own share of the files.
  const auto threads = static_cast<std::size_t>(state.threads());
  const auto me = static_cast<std::size_t>(state.thread_index());
  for (std::size_t i = me; i < list.size(); i += threads) (void)morvel_core::tags::read(list[i]);  // warm up
  std::size_t read = 0;
  for (auto _ : state) {
    for (std::size_t i = me; i < list.size(); i += threads) {
      benchmark::DoNotOptimize(morvel_core::tags::read(list[i]));
      ++read;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(read));
}

void BM_WatchLatency(benchmark::State& state) {
  morvel_test::TempDir dir;
  fs::create_directories(dir / "inbox" / "Release" / "CD1");
  std::mutex m;
  std::condition_variable cv;
  long seen = 0;
  const auto watcher = morvel_core::watch::watch_folders({{dir / "inbox", "Inbox"}}, [&](const std::string&) {
    {
      const std::lock_guard lock(m);
      ++seen;
    }
    cv.notify_all();
  });
  long n = 0;
  for (auto _ : state) {
    long before = 0;
    {
      const std::lock_guard lock(m);
      before = seen;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::ofstream(dir / "inbox" / "Release" / "CD1" / (std::to_string(n++) + ".mp3")) << "x";
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen > before; })) {
      state.SkipWithError("a new file was not noticed within 5 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

const bool registered = [] {
  for (const auto& format : formats) {
    benchmark::RegisterBenchmark(("ReadTags/" + format).c_str(), BM_ReadTags, format)
        ->Unit(benchmark::kMillisecond)
        ->Threads(1)
        ->Threads(4)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("WatchLatency/new_file_two_levels_down", BM_WatchLatency)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(200);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
