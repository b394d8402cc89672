// Tag reading over many generated files per format (warm cache), scanning a folder of them into
// a fresh database and rescanning it unchanged, and how soon a folder watcher notices a new file
// two levels down.
//
//   build/release/bin/tags_bench --benchmark_filter=ReadTags
// Files per second per thread are the items_per_second column.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../core/tests/support/fixtures.hpp"
#include "../core/tests/support/temp_dir.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/scanner.hpp"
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
      // Audio is generated once per format and then copied, so the setup encodes five files and
      // not 50,000.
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

// Built on the first call, so a filter that leaves out tag reading and scanning skips the cost.
// When four threads call at once, one builds and the others wait for it.
Library& library() {
  static Library lib;
  return lib;
}

// Threads stride through the list: of four, thread 1 reads files 1, 5, 9 and so on, 2,500 in all,
// and no file is read by two of them.
void BM_ReadTags(benchmark::State& state, const std::string& format) {
  const auto& list = library().files.at(format);
  // Each thread reads its own share of the files.
  const auto threads = static_cast<std::size_t>(state.threads());
  const auto me = static_cast<std::size_t>(state.thread_index());
  // An untimed pass over the same share brings the files into the page cache, so the timed loop
  // measures parsing rather than the disk.
  for (std::size_t i = me; i < list.size(); i += threads) (void)morvel_core::tags::read(list[i]);  // warm up
  std::size_t read = 0;
  for (auto _ : state) {
    for (std::size_t i = me; i < list.size(); i += threads) {
      benchmark::DoNotOptimize(morvel_core::tags::read(list[i]));
      ++read;
    }
  }
  // Each thread reports its own count and the library adds them up.
  state.SetItemsProcessed(static_cast<std::int64_t>(read));
}

// An Inbox of 1,000 release folders of 10 files each, the five formats in turn.
struct Inbox {
  morvel_test::TempDir dir;
  std::unique_ptr<morvel_core::config::Config> config;
  int files = 0;

  Inbox() {
    std::vector<fs::path> templates;
    // Calling library() here builds all 50,000 files even when only a scan is run. It also
    // completes that static first, so it is destroyed after the Inbox.
    for (const auto& format : formats) templates.push_back(library().files.at(format).front());
    for (int r = 0; r < 1000; ++r) {
      const auto release = dir / "Inbox" / ("Artist - Release " + std::to_string(r));
      fs::create_directories(release);
      // `files` runs on across releases and picks the template: file 7 takes 7 % 5 = 2, a WAV.
      // With ten files per release, each holds two of every format.
      for (int t = 0; t < 10; ++t, ++files) {
        const auto& from = templates[static_cast<std::size_t>(files) % templates.size()];
        fs::copy_file(from, release / (std::to_string(t + 1) + " Title" + from.extension().string()));
      }
    }
    fs::create_directories(dir / "Library");
    const auto quote = [](const fs::path& p) { return "\"" + p.string() + "\""; };
    config = std::make_unique<morvel_core::config::Config>(morvel_core::config::Config::parse(
        "auth = { mode = \"none\" }\n[[folder]]\nname = \"Inbox\"\nrole = \"inbox\"\nsettle_seconds = 0\npath = " +
            quote(dir / "Inbox") + "\n[[folder]]\nname = \"Library\"\nrole = \"library\"\npath = " +
            quote(dir / "Library") + "\n",
        dir / "config" / "config.toml", dir.path()));
  }

  // The caller's connection decides what is measured: an empty database makes every file new, a
  // filled one makes them all known.
  morvel_core::scanner::ScanReport scan(morvel_core::db::Connection& conn) const {
    return morvel_core::scanner::scan_folder(conn, *config, nullptr, *config->folder("Inbox"),
                                             std::chrono::system_clock::now());
  }
};

Inbox& inbox() {
  static Inbox in;
  return in;
}

void BM_ScanFirst(benchmark::State& state) {
  auto& in = inbox();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets a database file of its own, such as first-0.db, opened with the timer
    // paused. It lies beside the Inbox folder, not in it, so the scan does not meet it.
    auto conn = morvel_core::db::open((in.dir / ("first-" + std::to_string(n++) + ".db")).string());
    state.ResumeTiming();
    const auto report = in.scan(conn);
    // Guards the figure: a scan that skipped files would look faster than it is.
    if (report.probed != static_cast<std::uint32_t>(in.files)) state.SkipWithError("not every file was read");
  }
  state.SetItemsProcessed(state.iterations() * in.files);
}

void BM_Rescan(benchmark::State& state) {
  auto& in = inbox();
  auto conn = morvel_core::db::open((in.dir / "rescan.db").string());
  // This untimed scan fills the database, so that each timed one finds nothing changed.
  in.scan(conn);
  for (auto _ : state) {
    const auto report = in.scan(conn);
    if (report.probed != 0) state.SkipWithError("unchanged files were read again");
  }
  state.SetItemsProcessed(state.iterations() * in.files);
}

void BM_WatchLatency(benchmark::State& state) {
  morvel_test::TempDir dir;
  // The nested folders exist before the watcher starts, so only the new file is timed and not the
  // discovery of new folders.
  fs::create_directories(dir / "inbox" / "Release" / "CD1");
  std::mutex m;
  std::condition_variable cv;
  // Read and written only with `m` held, since the callback may run on another thread.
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
      // The count is taken before the file is made. If the callback comes before the wait below,
      // `seen` has already gone from 5 to 6, say, and the wait returns at once instead of missing
      // it.
      const std::lock_guard lock(m);
      before = seen;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the wait. A new number each time makes it a creation, not a rewrite.
    std::ofstream(dir / "inbox" / "Release" / "CD1" / (std::to_string(n++) + ".mp3")) << "x";
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen > before; })) {
      state.SkipWithError("a new file was not noticed within 5 s");
      break;
    }
    // The benchmark is registered with manual time, so this value is the one reported.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

// Registration happens while statics are initialised, before main runs. `formats` is defined
// earlier in the same file, so it is already filled.
const bool registered = [] {
  for (const auto& format : formats) {
    benchmark::RegisterBenchmark(("ReadTags/" + format).c_str(), BM_ReadTags, format)
        ->Unit(benchmark::kMillisecond)
        ->Threads(1)
        ->Threads(4)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("Scan/first_10000_files", BM_ScanFirst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark("Scan/rescan_10000_unchanged", BM_Rescan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
  benchmark::RegisterBenchmark("WatchLatency/new_file_two_levels_down", BM_WatchLatency)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(200);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
