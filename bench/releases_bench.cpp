// Inbox release benchmarks on a file database (WAL). The plain Inbox: 20,000 untriaged tracks in
// 2,000 releases (100 of them skipped) beside a library of 30,000 tracks. The busy Inbox adds
// 2,000 releases whose 20,000 tracks were kept (copy mode leaves the originals in the Inbox, with
// their copies in the library) and 50 releases of discarded files. Target: the release list of
// the plain Inbox, with and without a search, < 50 ms.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morvel_core/db.hpp"
#include "morvel_core/releases.hpp"

namespace db = morvel_core::db;
namespace rel = morvel_core::releases;
namespace fs = std::filesystem;

namespace {

// Even-numbered releases are untriaged; odd-numbered ones are kept (in the busy Inbox only).
constexpr int releases = 4000;
// Half of the 4,000 releases are untriaged, and 2,000 times 10 gives the 20,000 tracks of the
// plain Inbox.
constexpr int tracks_per_release = 10;
constexpr int library_tracks = 30'000;  // besides the copies of kept tracks
// Ends in a slash because relative paths are appended to it directly.
constexpr const char* inbox_root = "/Users/dj/Downloads/Inbox/";

// Owns the directory of the database files and removes it with everything in it, so it has to
// outlive the connections to them.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "morvel-releases-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::vector<std::string> artists = {
    "Anna Becker", "Ben Carter", "Deep Sensation", "Solar Drift", "Kollektiv Ost", "Señor Coconut Jr.",
    "Zoë & The Machines", "Ørsted Lys", "Čapek Unit", "Nightcrawler", "The Groove Brothers", "Velvet Echo",
    "Neon Harbour", "Analog Soul", "DJ Pulse", "Kōji", "Ñu Groove", "Midnight Society", "Klangwerk", "Dawn Patrol"};
const std::vector<std::string> words = {"Deep", "Lost", "Golden", "Midnight", "Electric", "Night", "Dreams", "Rhythm",
                                        "Groove", "Heart", "Fire", "Sky", "City", "Ocean", "Soul", "Paradise",
                                        "Machine", "Signal", "Horizon", "Motion", "Shadow", "Sunrise", "Garden"};
const std::vector<std::string> mixes = {"Original Mix", "Extended Mix", "Dub", "Radio Edit", "Instrumental"};
const std::vector<std::string> labels = {"Night Shift Records", "Deep Waters", "Solar Music", "Groove Republic"};
const std::vector<std::string> tags = {"WEB", "FLAC", "320", "Vinyl", "WEB-FLAC"};

// The seed is fixed, so runs of one build get the same names and numbers. All draws share one
// generator: an extra draw changes the values that come after it.
class Gen {
 public:
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    // The list must not be empty, as size() - 1 would wrap around. The result refers to an element
    // of the list and is valid as long as that is.
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
  }
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string title() { return pick(words) + " " + pick(words); }

 private:
  std::mt19937_64 rng_{20261019};
};

// One release folder of the Inbox with its tracks; kept releases also get their library copies.
void add_release(db::Connection& c, Gen& g, int r, bool kept) {
  const std::string artist = g.pick(artists);
  // The release number is part of the folder name, so two releases stay apart even when artist and
  // title repeat.
  const std::string dir =
      fmt::format("{} - {} {} ({}) [{}]", artist, g.title(), r, 2015 + g.uniform(0, 11), g.pick(tags));
  // Every twentieth release has two discs. Odd tracks go to CD2 and even ones to CD1, and disc_no
  // below uses the same 1 + t % 2.
  const bool discs = r % 20 == 0;
  const bool album = r % 2 == 0;
  // ?3 is used twice: a track's mtime is also its first_seen_at.
  auto st = c.prepare(
      "INSERT INTO tracks (id, path, size, mtime, format, folder, role, release_dir, first_seen_at, rel_path, "
      "artist, album_artist, original_album, title, mix, label, year, duration_ms, track_no, disc_no) "
      "VALUES (?1, ?2, 1, ?3, ?4, 'Inbox', 'inbox', ?5, ?3, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
  for (int t = 1; t <= tracks_per_release; ++t) {
    const std::string title = g.title();
    const std::string format = r % 7 == 0 ? "flac" : "mp3";
    const std::string rel_path = discs ? fmt::format("{}/CD{}/{:02} {} - {}.{}", dir, 1 + t % 2, t, artist, title, format)
                                       : fmt::format("{}/{:02} {} - {}.{}", dir, t, artist, title, format);
    const std::string path = inbox_root + rel_path;
    // Untriaged release 1000 starts with "u-1000-1". The skipping in build() and some_release()
    // depend on this form.
    const std::string id = fmt::format("{}-{}-{}", kept ? "k" : "u", r, t);
    // Times are 100 apart for each release and 1 for each track: release 3, track 2 gets the base
    // plus 302. Ten tracks never reach the next release, so a higher number is always newer. Every
    // fifth track draws its own artist.
    st.bind_all(id, path, 1'790'000'000 + r * 100 + t, format, dir, rel_path,
                t % 5 == 0 ? g.pick(artists) : artist, std::optional<std::string>(),
                album ? std::optional<std::string>(dir.substr(0, 30)) : std::nullopt, title, g.pick(mixes),
                g.pick(labels), 2015 + g.uniform(0, 11), g.uniform(120'000, 480'000), t,
                discs ? std::optional<int>(1 + t % 2) : std::nullopt);
    st.run();
    // The statement has to be reset before the next track can be bound to it.
    st.reset();
    if (kept) {
      // source_path holds the path of the Inbox original, which ties the copy to it. The original
      // keeps its own row with the role inbox.
      auto lib = c.prepare(
          "INSERT INTO tracks (id, path, size, mtime, format, folder, role, batch, first_seen_at, kept_at, "
          "source_path, rel_path, artist, title) VALUES (?1, ?2, 1, 1, 'mp3', 'Library', 'library', '20261019', 1, 2, "
          "?3, ?4, ?5, ?6)");
      const std::string lib_rel = "20261019/" + id + ".mp3";
      lib.bind_all("lib-" + id, "/Users/dj/Music/Library/" + lib_rel, path, lib_rel, artist, title);
      lib.run();
    }
  }
}

db::Connection build(const fs::path& file, bool busy) {
  auto c = db::open(file.string());
  Gen g;
  // One transaction holds all the inserts, which spares a commit for each row.
  c.transaction([&] {
    for (int r = 0; r < releases; ++r) {
      const bool kept = r % 2 == 1;
      if (busy || !kept) add_release(c, g, r, kept);
    }
    auto st = c.prepare(
        "INSERT INTO tracks (id, path, size, mtime, format, folder, role, batch, first_seen_at, rel_path, artist, "
        "title) VALUES (?1, ?2, 1, 1, 'mp3', 'Library', 'library', ?3, 1, ?4, ?5, ?6)");
    for (int i = 0; i < library_tracks; ++i) {
      // Tracks spread over months 01 to 06 and days 01 to 28, which exist in every month: i =
      // 12,345 gives month 1 + 2 and day 1 + 25, "20250326".
      const std::string batch = fmt::format("2025{:02}{:02}", 1 + i / 5000, 1 + i % 28);
      const std::string rel_path = fmt::format("{}/{}.mp3", batch, i);
      st.bind_all(fmt::format("lib{}", i), "/Users/dj/Music/Library/" + rel_path, batch, rel_path, g.pick(artists),
                  g.title());
      st.run();
      st.reset();
    }
    if (busy) {
      // Numbers 4000 to 4049 continue after the regular releases, so their ids don't collide and
      // their mtimes are the newest of the Inbox.
      for (int r = 0; r < 50; ++r) add_release(c, g, releases + r, false);
      // The 50 releases just added hold 500 tracks, and the oldest of them (base + 400,001) is
      // newer than the last regular one (base + 399,910). The newest 500 rows are therefore
      // exactly theirs.
      c.exec(
          "INSERT INTO discarded_files SELECT path, 1 FROM tracks WHERE role = 'inbox' AND release_dir IN "
          "(SELECT release_dir FROM tracks WHERE role = 'inbox' ORDER BY mtime DESC LIMIT 500)");
    }
    // The pattern takes track 1 of each untriaged release, and the CAST reads the leading digits
    // of "40-1" as 40. Numbers 0, 40, ... 3960 make 100 releases. In the busy Inbox 4000 and 4040
    // match too, but their files are discarded, and the check below still expects 100.
    c.exec(
        "INSERT OR IGNORE INTO skipped_releases SELECT folder, release_dir, 1 FROM tracks WHERE role = 'inbox' "
        "AND id LIKE 'u-%-1' AND CAST(substr(id, 3) AS INTEGER) % 40 = 0");
  });
  // For a look at query plans with the sqlite3 shell: MORVEL_BENCH_DB_COPY=/tmp/inbox.db
  if (const char* copy = std::getenv("MORVEL_BENCH_DB_COPY"); copy != nullptr && busy) {
    // VACUUM can't run inside a transaction, so this comes after the commit. SQLite refuses a
    // target file that already has content.
    auto st = c.prepare("VACUUM INTO ?1");
    st.bind(1, copy);
    st.run();
  }
  // 20,000 untriaged tracks, 100 of their releases skipped.
  if (rel::untriaged_count(c, "Inbox") != (releases / 2 - 100) * tracks_per_release ||
      rel::count_skipped(c, "Inbox") != 100) {
    // The expected count is (2,000 - 100) * 10 = 19,000, so tracks of skipped releases are not
    // counted as untriaged. The same figures must hold for the busy Inbox, whose kept and
    // discarded files may not add to them.
    std::abort();
  }
  return c;
}

// Argument 0: the plain Inbox; 1: the busy one.
db::Connection& inbox(const benchmark::State& state) {
  // Constructed before either connection, so it is destroyed after both: the databases are closed
  // before their folder is removed.
  static TempFolder dir;
  if (state.range(0) == 0) {
    // Built on first use and kept for the rest of the run, so a filter that selects one Inbox
    // doesn't pay for the other. Callers get it before their loops, so building isn't timed.
    static db::Connection plain = build(dir.path / "plain.db", false);
    return plain;
  }
  static db::Connection busy = build(dir.path / "busy.db", true);
  return busy;
}

void BM_ListReleases(benchmark::State& state) {
  auto& c = inbox(state);
  std::size_t n = 0;
  for (auto _ : state) {
    const auto list = rel::list_releases(c, "Inbox", std::nullopt, rel::ReleaseSort::newest, false);
    n = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  // The length of the last list, shown beside the time so that a change in the data or the
  // selection is noticed.
  state.counters["releases"] = static_cast<double>(n);
}
BENCHMARK(BM_ListReleases)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The rows alone: the share of the database in a listing.
void BM_LoadRows(benchmark::State& state) {
  auto& c = inbox(state);
  for (auto _ : state) {
    const auto rows = rel::load_rows(c, "Inbox", std::nullopt, false);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_LoadRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ListReleasesByName(benchmark::State& state) {
  auto& c = inbox(state);
  for (auto _ : state) {
    // No folder is given here, unlike in BM_ListReleases, and the order is by name.
    const auto list = rel::list_releases(c, std::nullopt, std::nullopt, rel::ReleaseSort::name, false);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_ListReleasesByName)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ListReleasesSearch(benchmark::State& state, const char* search) {
  auto& c = inbox(state);
  std::size_t n = 0;
  for (auto _ : state) {
    const auto list = rel::list_releases(c, "Inbox", search, rel::ReleaseSort::newest, false);
    n = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["releases"] = static_cast<double>(n);
}
// "night" occurs in title words, artists and a label, so many releases match.
BENCHMARK_CAPTURE(BM_ListReleasesSearch, common_word, "night")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The artist is written "Señor" in the data and "Dub" is a mix, so this search leaves out the
// accent and takes its words from different columns.
BENCHMARK_CAPTURE(BM_ListReleasesSearch, two_words_accent, "senor dub")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// None of the name lists contains "zzzz": this is the cost of a search that finds nothing.
BENCHMARK_CAPTURE(BM_ListReleasesSearch, no_match, "zzzz")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ListSkipped(benchmark::State& state) {
  auto& c = inbox(state);
  for (auto _ : state) {
    // The last argument selects the skipped releases, where the listings above pass false.
    const auto list = rel::list_releases(c, "Inbox", std::nullopt, rel::ReleaseSort::newest, true);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_ListSkipped)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::string some_release(db::Connection& c) {
  // Release 1000 has an even number, so both Inboxes contain it. It is a multiple of 20 and of 40,
  // hence a release with two discs and one of the skipped.
  auto st = c.prepare("SELECT release_dir FROM tracks WHERE id = 'u-1000-1'");
  st.step();
  return st.row().get<std::string>(0);
}

void BM_ReleaseDetail(benchmark::State& state) {
  auto& c = inbox(state);
  // Looked up once before the loop, so that only release_detail is timed.
  const std::string key = some_release(c);
  for (auto _ : state) benchmark::DoNotOptimize(rel::release_detail(c, "Inbox", key));
}
BENCHMARK(BM_ReleaseDetail)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ReleaseExistsAndPaths(benchmark::State& state) {
  auto& c = inbox(state);
  const std::string key = some_release(c);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rel::release_exists(c, "Inbox", key));
    benchmark::DoNotOptimize(rel::release_paths(c, "Inbox", key, 3));
  }
}
BENCHMARK(BM_ReleaseExistsAndPaths)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Counts(benchmark::State& state) {
  auto& c = inbox(state);
  for (auto _ : state) {
    // The same two counts that build() checks, timed together as one iteration.
    benchmark::DoNotOptimize(rel::untriaged_count(c, "Inbox"));
    benchmark::DoNotOptimize(rel::count_skipped(c, "Inbox"));
  }
}
BENCHMARK(BM_Counts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
