// Throughput of the verified copy (copy while hashing, flush, read back from the device, compare,
// rename into place) against the `cp` program, for one 100 MB file and for 1,000 files of 8 MB.
// The sources are dropped from the page cache before every run, so each run reads them from the
// device. "cp" leaves its copies in memory; "cp_sync" also flushes them (`sync FILE...`), which is
// what a durable copy costs.
//
// Run: build/release/bin/transfer_bench [--benchmark_filter=...]
// The data lives under $TMPDIR (default /tmp): about 8.2 GB of sources plus one set of copies.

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

#include "morvel_core/transfer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace transfer = morvel_core::transfer;

constexpr std::size_t mb = 1000 * 1000;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "morvel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_random_file(const fs::path& p, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    const auto n = std::min(size - done, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) throw std::runtime_error("can't write " + p.string());
}

// Makes the next read of the file come from the device.
void drop_from_cache(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("can't run " + args[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// A set of source files made once per process, and a folder for the copies.
struct Data {
  BenchDir dir;
  std::vector<fs::path> sources;
  std::size_t bytes = 0;
  fs::path out() const { return dir.path() / "out"; }

  Data(std::size_t count, std::size_t size) {
    fs::create_directories(dir.path() / "src");
    for (std::size_t i = 0; i < count; ++i) {
      sources.push_back(dir.path() / "src" / ("Track " + std::to_string(i) + ".flac"));
      write_random_file(sources.back(), size, i + 1);
      bytes += size;
    }
  }

  void reset() const {
    std::error_code ec;
    fs::remove_all(out(), ec);
    fs::create_directories(out());
    for (const auto& s : sources) drop_from_cache(s);
    ::sync();
  }
};

const Data& one_big() {
  static const Data data(1, 100 * mb);
  return data;
}

const Data& many() {
  static const Data data(1000, 8 * mb);
  return data;
}

enum class Tool { transfer, cp, cp_sync };

void run(benchmark::State& state, const Data& (*make)(), Tool tool) {
  const Data& data = make();
  for (auto _ : state) {
    state.PauseTiming();
    data.reset();
    state.ResumeTiming();
    if (tool == Tool::transfer) {
      transfer::RealFs real;
      for (const auto& s : data.sources) transfer::transfer(real, s, data.out() / s.filename(), true);
    } else {
      std::vector<std::string> args{"cp"};
      for (const auto& s : data.sources) args.push_back(s.string());
      args.push_back(data.out().string() + "/");
      run_program(args);
      if (tool == Tool::cp_sync) {
        std::vector<std::string> sync_args{"sync"};
        for (const auto& s : data.sources) sync_args.push_back((data.out() / s.filename()).string());
        run_program(sync_args);
      }
    }
  }
  const auto total = static_cast<double>(data.bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["MB/s"] = benchmark::Counter(total / mb, benchmark::Counter::kIsRate);
}

void BM_Hash_100MB(benchmark::State& state) {
  const auto& data = one_big();
  for (auto _ : state) {
    transfer::Digest d;
    if (transfer::hash(data.sources.front(), d)) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(d);
  }
  const auto total = static_cast<double>(data.bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["MB/s"] = benchmark::Counter(total / mb, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(run, transfer_100MB, one_big, Tool::transfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(run, cp_100MB, one_big, Tool::cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(run, cp_sync_100MB, one_big, Tool::cp_sync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Hash_100MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(run, transfer_1000x8MB, many, Tool::transfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(run, cp_1000x8MB, many, Tool::cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(run, cp_sync_1000x8MB, many, Tool::cp_sync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
