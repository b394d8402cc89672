// The Rekordbox export of a generated library (50,000 and 100,000 library tracks, every genre,
// style, energy and label of the taxonomy in use): the document built and written to a new file,
// an export that finds the file unchanged, how long the database connection is held, the memory an
// export adds at its peak, and the file's size.
// Targets for 50,000 tracks: built and written < 2 s; unchanged < 1.5 s; connection held < 1 s;
// peak memory added < 150 MB.
//
// A plain program (not Google Benchmark): each figure is one export, the best of five, and the peak
// memory is read from the kernel after its high-water mark was reset.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db_library_gen.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/rekordbox.hpp"
#include "morvel_core/taxonomy.hpp"
#include "support/temp_dir.hpp"

namespace db = morvel_core::db;
namespace rb = morvel_core::rekordbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Resets the peak resident size to the current one; false when the kernel doesn't allow it.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The library's tracks get the taxonomy's codes (genres and styles, a tenth without), energies,
// up to three labels, ratings, and a written-tags time for one in fifty.
void spread_taxonomy(db::Connection& c, const morvel_core::taxonomy::Taxonomy& tax) {
  std::vector<std::string> codes;
  for (const auto& g : tax.genres()) {
    codes.push_back(g.code);
    for (const auto& s : g.styles) codes.push_back(g.code + "." + s.code);
  }
  std::vector<std::string> labels;
  for (const auto& l : tax.labels()) labels.push_back(l.tag);
  std::mt19937 rng(42);
  const auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  std::vector<std::string> ids;
  for (auto st = c.prepare("SELECT id FROM tracks WHERE role = 'library'"); st.step();) {
    ids.push_back(st.row().get<std::string>(0));
  }
  c.transaction([&] {
    auto st = c.prepare(
        "UPDATE tracks SET genre_code = ?2, energy = ?3, labels = ?4, tags_written_at = ?5 WHERE id = ?1");
    for (const auto& id : ids) {
      const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
      std::optional<std::string> code;
      if (roll >= 10) code = pick(codes);
      std::string words;
      for (int n = std::uniform_int_distribution<int>(0, 3)(rng); n > 0; --n) words += (words.empty() ? "" : " ") + pick(labels);
      std::optional<std::int64_t> written;
      if (roll < 2) written = 1'790'000'000 + roll;
      st.bind_all(id, code, std::uniform_int_distribution<int>(0, 5)(rng), words, written);
      st.run();
      st.reset();
    }
  });
}

struct Figures {
  double written_ms = 0;
  double unchanged_ms = 0;
  double held_ms = 0;
  double peak_mb = -1;
  std::uint32_t tracks = 0;
  std::uint32_t playlists = 0;
  std::uintmax_t bytes = 0;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

Figures measure(std::size_t library_tracks) {
  const morvel_test::TempDir dir;
  const fs::path db_path = dir / "morvel.db";
  const auto tax = morvel_core::taxonomy::Taxonomy::build("", dir / "taxonomy.toml");
  {
    auto c = db::open(db_path.string());
    db_bench::insert_all(c, db_bench::LibraryGen().files(library_tracks * 5 / 4));
    db_bench::LibraryGen::curate(c);
    spread_taxonomy(c, *tax);
  }
  const auto config = morvel_core::config::Config::parse(
      morvel_core::config::starter_config(std::nullopt, "/Users/dj/Music/Library", {}), dir / "config.toml",
      dir.path());
  // The server reads on a read-only connection.
  auto conn = db::Connection::open_read_only(db_path.string());
  const fs::path file = dir / "out" / "rekordbox.xml";

  const auto export_once = [&](Figures& f) {
    const auto start = Clock::now();
    const rb::Export doc = conn.transaction([&] {
      const auto needs = rb::tags_changed_since(conn, rb::reloaded_at(conn));
      return rb::build(conn, *tax, config, rb::k_version, needs);
    });
    f.held_ms = ms_since(start);
    const bool written = rb::write(file, doc.xml);
    f.tracks = doc.tracks;
    f.playlists = doc.playlists;
    return std::pair(written, ms_since(start));
  };

  Figures best{1e9, 1e9, 1e9};
  for (int round = 0; round < 5; ++round) {
    fs::remove(file);
    Figures f;
    const long before = status_kb("VmRSS");
    const bool can_reset = reset_peak();
    const auto [written, ms] = export_once(f);
    if (!written) std::abort();
    if (can_reset) best.peak_mb = std::max(best.peak_mb, (status_kb("VmHWM") - before) / 1024.0);
    best.written_ms = std::min(best.written_ms, ms);
    best.held_ms = std::min(best.held_ms, f.held_ms);
    best.tracks = f.tracks;
    best.playlists = f.playlists;
  }
  for (int round = 0; round < 5; ++round) {
    Figures f;
    const auto [written, ms] = export_once(f);
    if (written) std::abort();
    best.unchanged_ms = std::min(best.unchanged_ms, ms);
  }
  best.bytes = fs::file_size(file);
  return best;
}

}  // namespace

int main() {
  for (const std::size_t n : {50'000u, 100'000u}) {
    const Figures f = measure(n);
    std::printf("%s\n", fmt::format("{} library tracks ({} in the collection, {} playlists, file {:.1f} MB):", n,
                                    f.tracks, f.playlists, static_cast<double>(f.bytes) / 1e6)
                            .c_str());
    std::printf("%s\n", fmt::format("  built and written to a new file  {:8.1f} ms", f.written_ms).c_str());
    std::printf("%s\n", fmt::format("  found unchanged                  {:8.1f} ms", f.unchanged_ms).c_str());
    std::printf("%s\n", fmt::format("  database connection held         {:8.1f} ms", f.held_ms).c_str());
    if (f.peak_mb >= 0) {
      std::printf("%s\n", fmt::format("  peak memory added                {:8.1f} MB", f.peak_mb).c_str());
    } else {
      std::printf("  peak memory added: not measurable here (no /proc/self/clear_refs)\n");
    }
  }
  return 0;
}
