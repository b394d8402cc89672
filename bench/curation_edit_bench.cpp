// Track edits and tag-queue reads on a generated library of 100,000 tracks in a file database.
// What the web client waits for: a bulk edit of 500 tracks, a label rename or genre lookup across
// the whole library, and the To-tag list.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db_library_gen.hpp"
#include "morvel_core/curation/edits.hpp"
#include "morvel_core/curation/tag_support.hpp"
#include "morvel_core/db.hpp"

namespace db = morvel_core::db;
namespace curation = morvel_core::curation;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "morvel-edit-bench-XXXXXX").string();
    // mkdtemp writes the folder's real name over the X's, so it gets the string's own buffer, and
    // path is set only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempFolder() {
    // The error_code overload reports a failed delete through ec instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

db::Connection& library() {
  // Statics are destroyed in reverse order, so dir stands before conn: the connection closes
  // before its folder is deleted.
  static TempFolder dir;
  static db::Connection conn = [] {
    auto c = db::open((dir.path / "morvel.db").string());
    const auto files = db_bench::LibraryGen().files(100'000);
    c.transaction([&] {
      for (const auto& f : files) db::upsert_scanned(c, f, 1'790'000'000);
    });
    db_bench::LibraryGen::curate(c);
    return c;
  }();
  return conn;
}

std::vector<std::string> library_ids(std::size_t n) {
  std::vector<std::string> ids;
  // Rows that curate moved out of state 'ok' are left out; rowid order keeps the choice the same
  // from call to call.
  auto st = library().prepare("SELECT id FROM tracks WHERE role = 'library' AND state = 'ok' ORDER BY rowid LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(n));
  while (st.step()) ids.push_back(st.row().get<std::string>(0));
  return ids;
}

const auto& tax() {
  static const auto t = morvel_core::taxonomy::Taxonomy::build("", "/cfg/taxonomy.toml");
  return *t;
}

void BM_BulkPatch500(benchmark::State& state) {
  // Collected before the loop, which also gets the library built outside the timed part.
  const auto ids = library_ids(500);
  curation::TrackPatch p;
  p.add_labels = std::vector<std::string>{"vocal"};
  int energy = 0;
  for (auto _ : state) {
    // Energy runs 1, 2, 3, 4, 5 and then 1 again, so each patch carries a different value from the
    // one before it.
    p.energy = 1 + (energy++ % 5);
    benchmark::DoNotOptimize(curation::patch_tracks(library(), tax(), ids, p));
  }
}
BENCHMARK(BM_BulkPatch500)->Unit(benchmark::kMillisecond);

void BM_RenameLabel(benchmark::State& state) {
  bool flip = false;
  for (auto _ : state) {
    // The first pass renames peak to peak2 and the second renames it back, so the passes do not
    // repeat a rename that has nothing left to change.
    flip = !flip;
    benchmark::DoNotOptimize(curation::rename_label(library(), flip ? "peak" : "peak2", std::string(flip ? "peak2" : "peak")));
  }
}
BENCHMARK(BM_RenameLabel)->Unit(benchmark::kMillisecond);

void BM_TracksWithGenre(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto ids = curation::tracks_with_genre(library(), "HOU");
    rows = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  // Row count of the last pass, so that the time can be read against the size of the result.
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_TracksWithGenre)->Unit(benchmark::kMillisecond);

void BM_TagQueue(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto queue = curation::tag_queue(library(), std::nullopt);
    rows = queue.size();
    benchmark::DoNotOptimize(queue.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_TagQueue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
