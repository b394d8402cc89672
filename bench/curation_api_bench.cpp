// The curation endpoints and the tag writer against the core alone, in one process on the real
// application (loopback HTTP, the blocking pool, the database turn):
// - a keep of a 20-track release of 10 MB files in copy mode, request to reply, against the same
//   20 verified transfers by the core alone;
// - POST /api/tracks/delete and /api/tracks/undo-delete while such a keep runs (p99 counters);
// - deleting 1,000 ids in one request in a database of 100,000 tracks;
// - the tag writer tagging 200 queued 1 MB MP3s against the core's write and record alone.
//
// Run: build/release/bin/curation_api_bench  (data under $TMPDIR, removed at exit)

#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "db_library_gen.hpp"
#include "morvel_core/curation.hpp"
#include "morvel_core/tagwrite.hpp"
#include "support/app_fixture.hpp"
#include "support/fixtures.hpp"
#include "writer/writer.hpp"

namespace {

namespace db = morvel_core::db;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Measures the HTTP endpoints and the background tag writer, each beside a benchmark or argument
// that does the same work by calling the core directly. Files are written to disk and registered
// as track rows through the application's own database writer, and the returned ids then drive the
// requests. The keep and tag worlds are built once and shared by several benchmarks, so a
// benchmark has to leave its world usable for the next. Keeps and deletes are therefore undone
// after each round, while tag rounds switch the energy value so that there is something new to
// write.
morvel_test::ConfigOptions options() {
  morvel_test::ConfigOptions o;
  o.auth_none = true;
  // The 17 is the length of "undo_seconds = 10". If the generated config lacks that text, find
  // gives npos and replace throws, so a changed default stops the run instead of passing
  // unnoticed. The longer time keeps undo tokens usable after slow rounds.
  o.edit = [](std::string& text) { text.replace(text.find("undo_seconds = 10"), 17, "undo_seconds = 300"); };
  return o;
}

// Registers a file as a track without running a scan, and returns the id of its row. The row is
// looked up again by path, in the same turn on the writer connection as the upsert.
std::string add_row(morvel::state::AppState& state, const fs::path& path, const std::string& folder,
                    const std::string& role, const std::string& rel) {
  db::ScannedFile f;
  f.path = path.string();
  f.stamp.size = 1;
  f.format = "mp3";
  f.folder = folder;
  f.role = role;
  f.rel_path = rel;
  // The release is the first path component: "Release/10 Track.mp3" gives "Release". Library rows,
  // and Inbox files lying directly in the folder, get none.
  if (role == "inbox" && rel.find('/') != std::string::npos) f.release_dir = rel.substr(0, rel.find('/'));
  return state.database->writer.with([&](db::Connection& c) {
    db::upsert_scanned(c, f, 1000);
    auto st = c.prepare("SELECT id FROM tracks WHERE path = ?1");
    st.bind(1, f.path);
    st.step();
    return st.row().get<std::string>(0);
  });
}

// A file's size and mtime in whole seconds.
std::pair<std::int64_t, std::int64_t> stamp_of(const fs::path& path) {
  // Zeroed first, so a path that can't be read gives size 0 and mtime 0 rather than leftover
  // memory.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

// Sends JSON and returns the parsed reply. A status of 300 or above throws with the target and the
// reply body, so a refused request ends the run rather than being timed as a success.
json post(unsigned short port, const std::string& target, const json& body) {
  const auto r = morvel_test::request(port, {"POST", target, {{"Content-Type", "application/json"}}, body.dump()});
  if (r.status >= 300) throw std::runtime_error(target + ": " + r.body);
  return json::parse(r.body);
}

// An Inbox release of 20 files of 10 MB.
struct KeepWorld {
  morvel_test::AppFixture app{options()};
  json ids = json::array();
  std::vector<fs::path> sources;
  KeepWorld() {
    // The fixed seed gives the same bytes on every run. The generator runs on from file to file,
    // so the 20 files differ from each other.
    std::mt19937_64 rng(1);
    std::string block(10 * 1000 * 1000, '\0');
    for (int i = 0; i < 20; ++i) {
      // Fills the block 8 bytes at a time; 10,000,000 divides evenly by 8, so no zero bytes are
      // left at the end.
      for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
        const auto v = rng();
        std::memcpy(block.data() + k, &v, 8);
      }
      // Numbering from 10 to 29 keeps every name at two digits, so name order is also creation
      // order.
      const auto rel = "Release/" + std::to_string(10 + i) + " Track.mp3";
      sources.push_back(app.dir.write("Inbox/" + rel, block));
      ids.push_back(add_row(app.state, sources.back(), "Inbox", "inbox", rel));
    }
  }
};

// Built on the first call, which each benchmark makes before its timed loop, so writing the 200 MB
// isn't measured.
KeepWorld& keep_world() {
  static KeepWorld w;
  return w;
}

// Only the keep request and the parsing of its reply are timed. The undo runs with the timer
// paused and brings the release back, since the next iteration keeps the same ids.
void BM_KeepRelease20x10MB(benchmark::State& state) {
  auto& w = keep_world();
  for (auto _ : state) {
    const auto kept = post(w.app.server.port(), "/api/inbox/keep", {{"ids", w.ids}, {"batch", "20261019"}});
    state.PauseTiming();
    if (kept["kept"].size() != 20) throw std::runtime_error("keep failed: " + kept.dump());
    post(w.app.server.port(), "/api/inbox/undo-keep", {{"undo_token", kept["undo_token"]}});
    state.ResumeTiming();
  }
}
// Real time is needed because the work happens on the server's threads, which the CPU time of the
// benchmark's thread would leave out.
BENCHMARK(BM_KeepRelease20x10MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Transfers the same sources straight to a folder outside Inbox and Library, with no HTTP or
// database work. The sources must stay in place, as later iterations and benchmarks read them
// again.
void BM_Core20VerifiedTransfers(benchmark::State& state) {
  auto& w = keep_world();
  const auto out = w.app.dir / "Core";
  for (auto _ : state) {
    fs::create_directories(out);
    morvel_core::transfer::RealFs real;
    for (const auto& s : w.sources) morvel_core::transfer::transfer(real, s, out / s.filename(), true);
    state.PauseTiming();
    // Removed outside the timing, so each iteration writes into an empty folder.
    fs::remove_all(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Core20VerifiedTransfers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Deletes and undos of one library track, one after the other, while a keep runs.
void BM_DeleteAndUndoWhileKeeping(benchmark::State& state) {
  auto& w = keep_world();
  const auto lib = w.app.dir.write("Library/old/x.mp3", "x");
  const auto id = add_row(w.app.state, lib, "Library", "library", "old/x.mp3");
  // Holds the time of each single request, deletes and undos together. The benchmark's own time
  // covers whole rounds, including the undo of the keep, so the counters are the figures to read.
  std::vector<double> ms;
  for (auto _ : state) {
    std::atomic<bool> done = false;
    std::thread keeper([&] {
      const auto kept = post(w.app.server.port(), "/api/inbox/keep", {{"ids", w.ids}, {"batch", "20261019"}});
      // Set after the keep's reply but before its undo, so no new pair of requests starts once the
      // keep is over. A pair already begun still finishes and is counted.
      done = true;
      post(w.app.server.port(), "/api/inbox/undo-keep", {{"undo_token", kept["undo_token"]}});
    });
    while (!done) {
      auto t0 = std::chrono::steady_clock::now();
      const auto pending = post(w.app.server.port(), "/api/tracks/delete", {{"ids", {id}}});
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      t0 = std::chrono::steady_clock::now();
      // The undo must come before the next delete, which marks the same track again.
      post(w.app.server.port(), "/api/tracks/undo-delete", {{"undo_token", pending["undo_token"]}});
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // The thread uses locals of this iteration by reference, so it has to end before they go out
    // of scope. Joining also waits for the undo, so the next keep finds the release in the Inbox.
    keeper.join();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["requests"] = static_cast<double>(ms.size());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  // The index is capped at the last element: 250 samples give index 247, and 50 samples give 49,
  // the slowest one.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_DeleteAndUndoWhileKeeping)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Delete1000Of100k(benchmark::State& state) {
  morvel_test::AppFixture app(options());
  // As in serve: commits leave copying the log into the file to a thread of their own.
  db::Checkpointer checkpointer((app.dir / "data" / "morvel.db").string());
  app.state.database->writer.with([&](db::Connection& c) {
    db::leave_checkpoints_to_background(c);
    const auto files = db_bench::LibraryGen().files(100'000);
    // One transaction for all 100,000 rows avoids a commit for each.
    c.transaction([&] {
      for (const auto& f : files) db::upsert_scanned(c, f, 1'790'000'000);
    });
  });
  json ids = json::array();
  app.state.database->writer.with([&](db::Connection& c) {
    // Random order spreads the ids over the whole table, so the marking can't profit from
    // neighbouring rows.
    auto st = c.prepare("SELECT id FROM tracks WHERE state = 'ok' ORDER BY random() LIMIT 1000");
    while (st.step()) ids.push_back(st.row().get<std::string>(0));
  });
  // Both variants mark the same number of ids and undo them with the timer paused, so every
  // iteration starts with the tracks unmarked.
  const bool core_alone = state.range(0) == 1;
  const std::vector<std::string> id_list = ids.get<std::vector<std::string>>();
  for (auto _ : state) {
    if (core_alone) {
      const auto marked = app.state.database->writer.with(
          [&](db::Connection& c) { return morvel_core::curation::mark_pending_delete(c, id_list); });
      state.PauseTiming();
      if (marked.size() != 1000) throw std::runtime_error("marked too few");
      app.state.database->writer.with(
          [&](db::Connection& c) { morvel_core::curation::undo_pending_delete(c, id_list); });
      state.ResumeTiming();
      continue;
    }
    const auto pending = post(app.server.port(), "/api/tracks/delete", {{"ids", ids}});
    state.PauseTiming();
    if (pending["count"] != 1000) throw std::runtime_error("marked " + pending["count"].dump());
    post(app.server.port(), "/api/tracks/undo-delete", {{"undo_token", pending["undo_token"]}});
    state.ResumeTiming();
  }
}
// Arg 0: through POST /api/tracks/delete; arg 1: the core's marking alone.
BENCHMARK(BM_Delete1000Of100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// 200 library MP3s of about 1 MB with a genre; every run asks for other tags (the energy flips).
struct TagWorld {
  morvel_test::AppFixture app{options()};
  std::vector<std::string> ids;
  std::vector<fs::path> files;
  int energy = 4;
  TagWorld() {
    morvel_test::AudioSpec spec;
    spec.format = "mp3";
    spec.name = "seed.mp3";
    spec.seconds = 64;
    // The audio is generated once and copied 200 times, which spares 200 encodings.
    const auto seed = morvel_test::make_audio(app.dir / "Seed", spec);
    for (int i = 0; i < 200; ++i) {
      const auto rel = "b/" + std::to_string(i) + ".mp3";
      files.push_back(app.dir / "Library" / rel);
      fs::create_directories(files.back().parent_path());
      fs::copy_file(seed, files.back());
      ids.push_back(add_row(app.state, files.back(), "Library", "library", rel));
    }
    app.state.database->writer.with([&](db::Connection& c) {
      c.exec("UPDATE tracks SET genre_code = 'DNB.LIQ'");
      // The files as a scan records them: the writer leaves a file that differs from its row.
      for (std::size_t i = 0; i < files.size(); ++i) {
        // Taken from the finished copy, as add_row stored a placeholder size of 1 that wouldn't
        // match the file.
        const auto [size, mtime] = stamp_of(files[i]);
        c.prepare("UPDATE tracks SET size = ?2, mtime = ?3 WHERE id = ?1").bind_all(ids[i], size, mtime).run();
      }
    });
  }
  // Switches all rows between energy 4 and 3. Without it, a second round would ask for the tags
  // the files already hold.
  void flip() {
    energy = energy == 4 ? 3 : 4;
    app.state.database->writer.with(
        [&](db::Connection& c) { c.exec("UPDATE tracks SET energy = " + std::to_string(energy)); });
  }
  // Counts all recorded tag writes, including those of earlier rounds, so callers compare against
  // a count taken beforehand.
  std::int64_t writes() {
    return app.state.database->writer.with([](db::Connection& c) {
      auto st = c.prepare("SELECT count(*) FROM tag_writes");
      st.step();
      return st.row().get<std::int64_t>(0);
    });
  }
};

// The second static starts the writer exactly once, and only after the world it works on has been
// built.
TagWorld& tag_world() {
  static TagWorld w;
  static const bool started = [] {
    morvel::writer::Timing t;
    // With no coalescing delay, the benchmark measures the writing and not a wait for further
    // requests.
    t.coalesce = 0ms;
    morvel::writer::spawn(w.app.server.io().get_executor(), w.app.state, w.app.state.writer_tx,
                          morvel::writer::steady_clock(), t);
    return true;
  }();
  static_cast<void>(started);
  return w;
}

void BM_Writer200Queued1MB(benchmark::State& state) {
  auto& w = tag_world();
  for (auto _ : state) {
    state.PauseTiming();
    w.flip();
    // Read after the flip and before the first request, so the round ends when exactly this
    // round's 200 writes have been added. The check runs about every millisecond, which bounds the
    // extra time it adds.
    const auto before = w.writes();
    state.ResumeTiming();
    for (const auto& id : w.ids) static_cast<void>(w.app.state.request_tag_write(id));
    while (w.writes() < before + 200) std::this_thread::sleep_for(1ms);
  }
  // A rate counter is divided by the measured time: 3 iterations make 600 files over the seconds
  // they took.
  state.counters["files_per_s"] = benchmark::Counter(200.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Writer200Queued1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Does the steps for each file in turn on this thread: read the row, derive the tags, write the
// file, record the result.
void BM_CoreWriteAndRecord200x1MB(benchmark::State& state) {
  auto& w = tag_world();
  const auto tax = w.app.state.tax();
  for (auto _ : state) {
    state.PauseTiming();
    w.flip();
    state.ResumeTiming();
    for (std::size_t i = 0; i < w.ids.size(); ++i) {
      // Read after the flip, so the tags carry the new energy.
      const auto track = w.app.state.database->writer.with([&](db::Connection& c) { return *db::get_track(c, w.ids[i]); });
      const auto tags = morvel_core::curation::album_tags_for(track, *tax, *w.app.state.config);
      morvel_core::tagwrite::write(w.files[i], tags, true);
      // Writing changes the file's size and mtime, so the stamp is taken afterwards; recording it
      // keeps the row in step with the file for the next round.
      const auto [size, mtime] = stamp_of(w.files[i]);
      w.app.state.database->writer.with([&](db::Connection& c) {
        morvel_core::curation::record_tag_write(c, w.ids[i], std::nullopt, morvel_core::db::FileStamp{size, mtime},
                                                1'790'000'000);
      });
    }
  }
  state.counters["files_per_s"] = benchmark::Counter(200.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoreWriteAndRecord200x1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
