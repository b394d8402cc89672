// Ignore-pattern matching and config.toml parsing, at library sizes (100,000 paths).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "morvel_core/config.hpp"
#include "morvel_core/glob.hpp"
#include "morvel_core/scanner.hpp"

namespace {

using morvel_core::glob::Glob;
using morvel_core::glob::GlobSet;

std::vector<std::string> library_paths(std::size_t n) {
  std::vector<std::string> paths;
  paths.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The artist number changes with each path while the release number holds for twelve, so
    // neighbouring paths sit in different folders.
    std::string p = "Artist " + std::to_string(i % 977) + " - Release " + std::to_string(i / 12) + "/";
    // The test for 50 comes first, so 0 and 1,650, multiples of both numbers, become .DS_Store. In
    // 100,000 paths that makes 2,000 dot files and 2,970 partial downloads, about one path in
    // twenty.
    p += (i % 50 == 0) ? ".DS_Store" : (i % 33 == 0) ? std::to_string(i) + " Track.mp3.part" : std::to_string(i) + " Track.mp3";
    paths.push_back(std::move(p));
  }
  return paths;
}

// The starter file's Inbox patterns against 100,000 paths.
void BM_StarterIgnoreSet100k(benchmark::State& state) {
  std::vector<Glob> globs;
  for (const char* p : {"**/*.part", "**/*.!qB", "**/*.!ut", "**/*.crdownload", "**/*.tmp", "**/*.download", "**/.*"})
    globs.push_back(Glob::compile(p));
  // Compiled once, outside the loop, so that only matching is timed.
  const GlobSet set(std::move(globs));
  const auto paths = library_paths(100'000);
  for (auto _ : state) {
    std::size_t hits = 0;
    // Adding up the results gives DoNotOptimize one value that depends on every match.
    for (const auto& p : paths) hits += set.is_match(p);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(BM_StarterIgnoreSet100k)->Unit(benchmark::kMillisecond);

void BM_ParseStarterConfig(benchmark::State& state) {
  // Made before the loop, so the time covers parsing alone.
  const std::string text = morvel_core::config::starter_config("~/Downloads/In", "~/Music/DJ", {"dj@example.com"});
  for (auto _ : state) benchmark::DoNotOptimize(morvel_core::config::Config::parse(text, "/c/config.toml", "/home/dj"));
}
BENCHMARK(BM_ParseStarterConfig)->Unit(benchmark::kMicrosecond);

void BM_IsBatchName(benchmark::State& state) {
  for (auto _ : state) {
    // One name that fits the date pattern and one that does not; the reported time is for the
    // pair.
    benchmark::DoNotOptimize(morvel_core::scanner::is_batch_name("20261016", "%Y%m%d"));
    benchmark::DoNotOptimize(morvel_core::scanner::is_batch_name("Some Release Folder", "%Y%m%d"));
  }
}
BENCHMARK(BM_IsBatchName);

}  // namespace

BENCHMARK_MAIN();
