// Taxonomy edits and track edits over HTTP on the real application, with 100,000 tracks in a file
// database: renaming a genre that 10,000 tracks carry (and its dry run), a bulk edit of 500 tracks
// against patch_tracks alone, and a retag job over real files against the core's write-and-record
// loop alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "db_library_gen.hpp"
#include "morvel_core/curation.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/tagwrite.hpp"
#include "support/app_fixture.hpp"

namespace {

using nlohmann::json;
namespace db = morvel_core::db;
namespace fs = std::filesystem;

// Goes into the starting taxonomy file. XAB is set on rows that exist only in the database and XEF
// on the real audio files, so the two rename benchmarks reach separate sets of tracks.
const std::string k_additions = "[[family]]\nnumber = 90\nname = \"Edits\"\n\n"
                                "[[genre]]\ncode = \"XAB\"\nname = \"Sunday Edits\"\nfamily = \"Edits\"\n\n"
                                "[[genre]]\ncode = \"XEF\"\nname = \"Files\"\nfamily = \"Edits\"\n";

// Library files of about 1 MB each for the retag figures (MORVEL_BENCH_RETAG_FILES, default 1,000).
std::size_t retag_files() {
  // Text that isn't a number gives 0. The first file is made before the copy loop, which starts at
  // 1, so both 0 and 1 end with a single file.
  const char* v = std::getenv("MORVEL_BENCH_RETAG_FILES");
  return v != nullptr ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : 1000;
}

struct Library {
  // The order matters: the taxonomy text must be on disk before load_or_seed reads it, and every
  // direct use of the connection must come before it is moved into the application state.
  Library() {
    dir.write("config/taxonomy.toml", k_additions);
    morvel_test::ConfigOptions o;
    auto config = morvel_test::make_config(dir, o);
    auto conn = db::open((dir / "data" / "morvel.db").string());
    const auto files = db_bench::LibraryGen().files(100'000);
    // One transaction around all 100,000 rows, so the setup doesn't pay for a commit per row.
    conn.transaction([&] {
      for (const auto& f : files) db::upsert_scanned(conn, f, 1'790'000'000);
    });
    db_bench::LibraryGen::curate(conn);
    // 10,000 Inbox tracks carry the genre (a retag job passes over them without writing).
    conn.exec("UPDATE tracks SET genre_code = 'XAB', role = 'inbox' WHERE rowid % 10 = 0");
    auto tax = morvel_core::taxonomy::Taxonomy::load_or_seed(dir / "config");
    make_files(conn, *config, *tax);
    auto created = morvel::state::AppState::make(config, std::move(conn), dir / "data", tax);
    state = std::move(created.state);
    server.emplace(morvel::app(state));
  }
  // Runs before any member is destroyed, so shutdown is signalled while the server and the state
  // still exist.
  ~Library() { state.shutdown->set(); }
  // One 60-second MP3 (about 1 MB) copied into a batch of the library folder, scanned in, all of
  // them given the genre XEF.
  void make_files(db::Connection& conn, const morvel_core::config::Config& config, const morvel_core::taxonomy::Taxonomy& tax) {
    const fs::path batch = dir / "Library" / "20260101";
    fs::create_directories(batch);
    const fs::path first = batch / "t0.mp3";
    // The single quotes keep a path with spaces as one shell word. At 128 kbit/s, 60 seconds come
    // to 128,000 / 8 * 60 = 960,000 bytes of audio.
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=60 -c:a libmp3lame "
                            "-b:a 128k -id3v2_version 3 '" + first.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    for (std::size_t i = 1; i < retag_files(); ++i) fs::copy_file(first, batch / ("t" + std::to_string(i) + ".mp3"));
    // All files get the same time, an hour before the first one was written, which is far older
    // than the default settle_seconds of 60.
    const auto old = fs::last_write_time(first) - std::chrono::hours(1);
    for (const auto& e : fs::directory_iterator(batch)) fs::last_write_time(e.path(), old);
    morvel_core::scanner::scan_folder(conn, config, &tax, *config.folder("Library"), std::chrono::system_clock::now());
    // The slash before the wildcard limits the update to files inside the batch folder, so a
    // sibling such as 20260101b wouldn't match.
    conn.prepare("UPDATE tracks SET genre_code = 'XEF', energy = 3 WHERE path LIKE ?1").bind_all(batch.string() + "/%").run();
    file_ids = ids_where(conn, "SELECT id FROM tracks WHERE genre_code = 'XEF' ORDER BY path");
  }
  static std::vector<std::string> ids_where(db::Connection& c, const std::string& sql) {
    std::vector<std::string> ids;
    auto st = c.prepare(sql);
    while (st.step()) ids.push_back(st.row().get<std::string>(0));
    return ids;
  }
  std::vector<std::string> file_ids;
  morvel_test::Reply send(const std::string& method, const std::string& target, const json& body) {
    return morvel_test::request(server->port(), {method, target, {{"Content-Type", "application/json"}}, body.dump()});
  }
  // Returns at once when no job is running, so call it after the reply to the edit that starts
  // one. Polling can add about 5 ms after the job's end, which counts only where the wait is
  // timed.
  void wait_for_jobs() {
    for (;;) {
      const bool running = state.jobs->read([](const auto& jobs) { return jobs.any_running(); });
      if (!running) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Declared before the state and the server, so it is destroyed after them and the folder
  // outlives the open database.
  morvel_test::TempDir dir;
  morvel::state::AppState state;
  std::optional<morvel_test::TestServer> server;
};

// Built on the first call and shared by every benchmark in the process, so a benchmark that
// renames a genre has to leave the original code behind. Callers fetch it before their loop, which
// keeps the setup out of the figures.
Library& library() {
  static Library lib;
  return lib;
}

void BM_RenameGenreDryRun(benchmark::State& s) {
  auto& lib = library();
  for (auto _ : s) {
    const auto r = lib.send("PATCH", "/api/taxonomy/genres/XAB?dry_run=true", json{{"code", "XCD"}});
    if (r.status != 200) s.SkipWithError(r.body.c_str());
  }
}
// Real time, because the calling thread mostly waits for the reply and its own CPU time would miss
// that.
BENCHMARK(BM_RenameGenreDryRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenameGenre(benchmark::State& s) {
  auto& lib = library();
  // A code can be renamed only while it exists, so the passes alternate: XAB to XCD, then XCD to
  // XAB.
  bool forth = true;
  for (auto _ : s) {
    static const std::string there = "/api/taxonomy/genres/XAB", back = "/api/taxonomy/genres/XCD";
    const auto r = lib.send("PATCH", forth ? there : back, json{{"code", forth ? "XCD" : "XAB"}});
    if (r.status != 200) s.SkipWithError(r.body.c_str());
    forth = !forth;
    // The job that follows the rename is waited for off the clock, so the figure is the request
    // alone and the next rename doesn't overlap the job.
    s.PauseTiming();
    lib.wait_for_jobs();
    s.ResumeTiming();
  }
}
// An even count: six renames are three round trips and end at XAB again.
BENCHMARK(BM_RenameGenre)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

std::vector<std::string> library_ids(std::size_t n) {
  // The fixed order gives the HTTP and core benchmarks the same tracks. Inbox rows, including
  // those with XAB, are left out.
  return library().state.database->writer.with([&](db::Connection& c) {
    std::vector<std::string> ids;
    auto st = c.prepare("SELECT id FROM tracks WHERE role = 'library' AND state = 'ok' ORDER BY rowid LIMIT ?1");
    st.bind(1, static_cast<std::int64_t>(n));
    while (st.step()) ids.push_back(st.row().get<std::string>(0));
    return ids;
  });
}

// Ratings only: nothing is queued for the tag writer, so the figure is the edit itself.
void BM_BulkEdit500Http(benchmark::State& s) {
  auto& lib = library();
  const auto ids = library_ids(500);
  int n = 0;
  for (auto _ : s) {
    // The rating cycles through 0 to 5, so each pass differs from the one before it; the seventh
    // writes 6 % 6 = 0.
    const auto r = lib.send("POST", "/api/tracks/bulk", json{{"ids", ids}, {"patch", {{"rating", n++ % 6}}}});
    if (r.status != 200) s.SkipWithError(r.body.c_str());
  }
}
BENCHMARK(BM_BulkEdit500Http)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BulkEdit500Core(benchmark::State& s) {
  auto& lib = library();
  const auto ids = library_ids(500);
  // Fetched once outside the loop, so only taking the writer and patching are timed.
  const auto tax = lib.state.tax();
  morvel_core::curation::TrackPatch p;
  int n = 0;
  for (auto _ : s) {
    p.rating = n++ % 6;
    lib.state.database->writer.with(
        [&](db::Connection& c) { benchmark::DoNotOptimize(morvel_core::curation::patch_tracks(c, *tax, ids, p)); });
  }
}
BENCHMARK(BM_BulkEdit500Core)->Unit(benchmark::kMillisecond)->UseRealTime();

// A genre of the files renamed back and forth: the retag job's whole run, from the request to its end.
void BM_RetagJob(benchmark::State& s) {
  auto& lib = library();
  bool forth = true;
  for (auto _ : s) {
    static const std::string there = "/api/taxonomy/genres/XEF", back = "/api/taxonomy/genres/XGH";
    const auto r = lib.send("PATCH", forth ? there : back, json{{"code", forth ? "XGH" : "XEF"}});
    if (r.status != 200) s.SkipWithError(r.body.c_str());
    forth = !forth;
    // Timed here, unlike in BM_RenameGenre, since the job itself is what is measured.
    lib.wait_for_jobs();
  }
  // The count is multiplied by the iterations and divided by the time: 1,000 files in 2 passes
  // over 100 seconds give 20 tracks/s.
  s.counters["tracks/s"] = benchmark::Counter(static_cast<double>(lib.file_ids.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RetagJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The core's write-and-record loop alone over the same files: the Album alternating like the job's.
void BM_WriteAndRecordLoop(benchmark::State& s) {
  auto& lib = library();
  bool forth = true;
  for (auto _ : s) {
    const auto tax = lib.state.tax();
    for (const auto& id : lib.file_ids) {
      // The writer is taken for one file at a time and released between files.
      lib.state.database->writer.with([&](db::Connection& c) {
        auto track = *db::get_track(c, id);
        auto tags = morvel_core::curation::album_tags_for(track, *tax, *lib.state.config);
        // Alternating the text means each pass has a different Album to write.
        tags.album = forth ? "90 XQQ E3 Files" : "90 XRR E3 Files";
        const fs::path path = track.path;
        morvel_core::tagwrite::write(path, tags, true);
        // Size and time are read after the write, so the recorded stamp describes the file as it
        // now is.
        const auto size = static_cast<std::int64_t>(fs::file_size(path));
        // The file clock may have its own epoch, so the time is converted to the system clock
        // before it is cut to whole seconds.
        const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch())
                               .count();
        morvel_core::curation::record_tag_write(c, id, std::nullopt, morvel_core::db::FileStamp{size, mtime}, 1);
      });
    }
    forth = !forth;
  }
  s.counters["tracks/s"] = benchmark::Counter(static_cast<double>(lib.file_ids.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WriteAndRecordLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
