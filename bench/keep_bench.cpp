// Keeping one large file in copy mode (copy while hashing, flush, read the copy back from the
// device, compare, rename into place) against doing the same by hand with programs run one after
// the other: `cp`, `sync` of the copy, `b3sum` of both files. The source is dropped from the
// page cache before every run. Also BLAKE3 throughput on one core, over a file in the page cache.
//
// Run: build/release/bin/keep_bench [--benchmark_filter=...]
// The data lives under $TMPDIR (default /tmp): a 256 MB source and its copy.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvel_core/curation.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace curation = morvel_core::curation;
namespace transfer = morvel_core::transfer;

constexpr std::size_t k_bytes = 256 * 1000 * 1000;

// A folder with an Inbox holding one 256 MB file of random bytes and an empty Library; removed
// at exit.
struct World {
  fs::path root;
  fs::path source;
  fs::path library;
  morvel_core::config::Config config;

  World() {
    std::string tmpl = (fs::temp_directory_path() / "morvel-keep-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    root = tmpl;
    library = root / "Library";
    source = root / "Inbox" / "Release" / "01 Track.flac";
    fs::create_directories(source.parent_path());
    fs::create_directories(library);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(source, std::ios::binary);
    for (std::size_t done = 0; done < k_bytes; done += block.size() * 8) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    out.close();
    const std::string toml = "auth = { mode = \"none\" }\n[[folder]]\nname = \"In\"\nrole = \"inbox\"\npath = " +
                             morvel_core::config::toml_quote((root / "Inbox").string()) +
                             "\n[[folder]]\nname = \"Lib\"\nrole = \"library\"\npath = " +
                             morvel_core::config::toml_quote(library.string()) + "\n[inbox]\nkeep_to = \"Lib\"\n";
    config = morvel_core::config::Config::parse(toml, root / "config" / "config.toml", root);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path batch() const { return library / "20261019"; }

  // No copy left, and the next read of the source comes from the device.
  void reset() const {
    std::error_code ec;
    fs::remove_all(batch(), ec);
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
    ::sync();
  }
};

const World& world() {
  static const World w;
  return w;
}

void spawn_and_wait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The digests b3sum prints are not wanted on the benchmark's output.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("can't start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " did not succeed");
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(k_bytes) * static_cast<std::int64_t>(state.iterations()));
}

void BM_Keep_Copy_256MB(benchmark::State& state) {
  const World& w = world();
  transfer::RealFs real;
  for (auto _ : state) {
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
    const auto done = curation::perform_keep(real, w.config, {"id", w.source, w.batch() / w.source.filename(), nullptr});
    if (!done.ok()) state.SkipWithError(done.error.c_str());
  }
  report(state);
}

void BM_Cp_Sync_B3sum_256MB(benchmark::State& state) {
  const World& w = world();
  const auto copy = w.batch() / w.source.filename();
  for (auto _ : state) {
    state.PauseTiming();
    w.reset();
    fs::create_directories(w.batch());
    state.ResumeTiming();
    spawn_and_wait({"cp", w.source.string(), copy.string()});
    spawn_and_wait({"sync", copy.string()});
    spawn_and_wait({"b3sum", "--no-names", w.source.string(), copy.string()});
  }
  report(state);
}

void BM_Blake3_OneCore_256MB(benchmark::State& state) {
  const World& w = world();
  transfer::Digest warm;
  (void)transfer::hash(w.source, warm);  // into the page cache
  for (auto _ : state) {
    transfer::Digest d;
    if (transfer::hash(w.source, d)) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(d);
  }
  report(state);
}

}  // namespace

BENCHMARK(BM_Keep_Copy_256MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Cp_Sync_B3sum_256MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Blake3_OneCore_256MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

BENCHMARK_MAIN();
