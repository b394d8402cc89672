// Track database benchmarks on a generated library of 100,000 tracks in a file database (WAL).
// Targets: a default page of 500 < 15 ms; an artist-sorted page at offset 50,000 < 30 ms; the
// counts of a filter < 30 ms; a free-text search < 50 ms; 100,000 scanned rows inserted in one
// transaction < 1.5 s.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "db_library_gen.hpp"
#include "morvel_core/db.hpp"

namespace db = morvel_core::db;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t library_size = 100'000;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "morvel-db-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::vector<db::ScannedFile>& generated() {
  static const auto files = db_bench::LibraryGen().files(library_size);
  return files;
}

using db_bench::first_scan;
using db_bench::insert_all;

void insert_row_by_row(db::Connection& c, const std::vector<db::ScannedFile>& files) {
  c.transaction([&] {
    for (const auto& f : files) db::upsert_scanned(c, f, first_scan);
  });
}

// The shared library, built once per run.
db::Connection& library() {
  static TempFolder dir;
  static db::Connection conn = [] {
    auto c = db::open((dir.path / "morvel.db").string());
    insert_all(c, generated());
    db_bench::LibraryGen::curate(c);
    // For a look at query plans with the sqlite3 shell: MORVEL_BENCH_DB_COPY=/tmp/lib.db
    if (const char* copy = std::getenv("MORVEL_BENCH_DB_COPY")) {
      auto st = c.prepare("VACUUM INTO ?1");
      st.bind(1, copy);
      st.run();
    }
    return c;
  }();
  return conn;
}

void run_page(benchmark::State& state, const db::TrackQuery& q) {
  auto& c = library();
  std::size_t rows = 0;
  std::uint32_t total = 0;
  for (auto _ : state) {
    const auto page = db::list_tracks(c, q);
    rows = page.tracks.size();
    total = page.total;
    benchmark::DoNotOptimize(page);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["total"] = static_cast<double>(total);
}

db::TrackQuery query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return db::TrackQuery::from_pairs(pairs);
}

void BM_DefaultPage(benchmark::State& state) { run_page(state, {}); }
BENCHMARK(BM_DefaultPage)->Unit(benchmark::kMillisecond);

// The same page right after a change: the hidden rows (kept originals, discarded files) are read
// again first.
void BM_DefaultPageAfterChange(benchmark::State& state) {
  auto& c = library();
  for (auto _ : state) {
    state.PauseTiming();
    c.exec("UPDATE tracks SET rating = rating WHERE rowid = 1");
    state.ResumeTiming();
    benchmark::DoNotOptimize(db::list_tracks(c, {}));
  }
}
BENCHMARK(BM_DefaultPageAfterChange)->Unit(benchmark::kMillisecond);

void BM_DefaultTotalOnly(benchmark::State& state) { run_page(state, query({{"limit", "0"}})); }
BENCHMARK(BM_DefaultTotalOnly)->Unit(benchmark::kMillisecond);

void BM_ArtistPageAtOffset50000(benchmark::State& state) {
  run_page(state, query({{"sort", "artist"}, {"offset", "50000"}}));
}
BENCHMARK(BM_ArtistPageAtOffset50000)->Unit(benchmark::kMillisecond);

void BM_OtherSortsFirstPage(benchmark::State& state) {
  static const char* sorts[] = {"title", "batch", "added", "crate"};
  run_page(state, query({{"sort", sorts[state.range(0)]}}));
  state.SetLabel(sorts[state.range(0)]);
}
BENCHMARK(BM_OtherSortsFirstPage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_CrateSortWithPositions(benchmark::State& state) {
  auto q = query({{"sort", "crate"}, {"role", "library"}});
  std::uint32_t pos = 0;
  for (const auto& code : db_bench::pools::codes) {
    if (code.find('.') == std::string::npos) q.genre_positions.emplace_back(code, pos++);
  }
  run_page(state, q);
}
BENCHMARK(BM_CrateSortWithPositions)->Unit(benchmark::kMillisecond);

void BM_FilteredPage(benchmark::State& state) {
  run_page(state, query({{"role", "library"}, {"genre", "HOU,TEC"}, {"energy_gte", "3"}, {"sort", "artist"}}));
}
BENCHMARK(BM_FilteredPage)->Unit(benchmark::kMillisecond);

void BM_SearchWords(benchmark::State& state) {
  static const char* words[] = {"love", "deep night", "kowalski remix"};
  run_page(state, query({{"q", words[state.range(0)]}}));
  state.SetLabel(words[state.range(0)]);
}
BENCHMARK(BM_SearchWords)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_SearchTotalOnly(benchmark::State& state) { run_page(state, query({{"q", "deep night"}, {"limit", "0"}})); }
BENCHMARK(BM_SearchTotalOnly)->Unit(benchmark::kMillisecond);

void BM_CodeCounts(benchmark::State& state) {
  static const std::vector<std::vector<std::pair<std::string, std::string>>> filters = {
      {}, {{"role", "library"}}, {{"role", "library"}, {"batch", "20240101"}}, {{"untagged", "true"}}};
  auto& c = library();
  const auto q = query(filters[static_cast<std::size_t>(state.range(0))]);
  for (auto _ : state) benchmark::DoNotOptimize(db::code_counts(c, q));
}
BENCHMARK(BM_CodeCounts)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_ListBatches(benchmark::State& state) {
  auto& c = library();
  for (auto _ : state) benchmark::DoNotOptimize(db::list_batches(c));
}
BENCHMARK(BM_ListBatches)->Unit(benchmark::kMillisecond);

void BM_FolderCounts(benchmark::State& state) {
  auto& c = library();
  for (auto _ : state) benchmark::DoNotOptimize(db::folder_counts(c, "Library"));
}
BENCHMARK(BM_FolderCounts)->Unit(benchmark::kMillisecond);

// A first scan: every row new, all seen at the same time, in one transaction, on a connection that
// leaves copying the log into the file to a background thread (as `serve` and `scan` do).
void BM_InsertScanned100k(benchmark::State& state) {
  const auto& files = generated();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempFolder>();
    const std::string path = (dir->path / "morvel.db").string();
    auto c = db::open(path);
    auto checkpointer = std::make_unique<db::Checkpointer>(path);
    db::leave_checkpoints_to_background(c);
    state.ResumeTiming();
    db::upsert_scanned_all(c, files, first_scan);
    // The background copy, closing the connection and deleting the file are not part of the write.
    state.PauseTiming();
    checkpointer.reset();
    c = db::Connection::open_file(":memory:");
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}
BENCHMARK(BM_InsertScanned100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same first scan as before the bulk path: each row added to every index as it is written,
// and the commit copying the log into the file itself.
void BM_InsertScanned100kIndexesKept(benchmark::State& state) {
  const auto& files = generated();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<TempFolder>();
    auto c = db::open((dir->path / "morvel.db").string());
    state.ResumeTiming();
    insert_row_by_row(c, files);
    state.PauseTiming();
    c = db::Connection::open_file(":memory:");
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}
BENCHMARK(BM_InsertScanned100kIndexesKept)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RescanUnchanged100k(benchmark::State& state) {
  // A rescan of an unchanged library: one file_stamp lookup per file.
  auto& c = library();
  const auto& files = generated();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& f : files) found += db::file_stamp(c, f.path) ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RescanUnchanged100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
