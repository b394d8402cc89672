/*
 * Turns word pools and one seeded random engine into file records, then loads them into a track
 * database. LibraryGen's constructor builds the artist list, files() composes the records in
 * memory, insert_all writes them grouped by first-seen time, and curate changes the stored rows
 * with SQL, so it has to come after the insert. The record builders share the engine, which means
 * that adding, dropping or moving one draw can change the records after it. curate draws from
 * SQLite's random() instead, which the seed does not reach.
 */
#pragma once
// A realistic DJ library for the database benchmarks: artists with a long tail of popularity,
// titles, mixes, record labels, genre codes with styles, energies, dated library batches and Inbox
// releases, kept tracks with their Inbox originals, a few missing, pending and discarded files.
// Deterministic: the same seed gives the same library.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morvel_core/db.hpp"

namespace db_bench {

namespace pools {
inline const std::vector<std::string> first = {
    "Adam", "Anna", "Ben", "Carla", "David", "Elena", "Felix", "Gina", "Hugo", "Ines", "Jonas", "Kira",
    "Leon", "Maya", "Nico", "Olivia", "Paul", "Rosa", "Sam", "Tara", "Umberto", "Vera", "Will", "Yara",
    "Marco", "Luca", "Sofia", "Max", "Nina", "Oscar", "Lena", "Theo", "Mila", "Ruben", "Ada", "Jules"};
inline const std::vector<std::string> last = {
    "Becker", "Carter", "Dubois", "Evans", "Fischer", "Garcia", "Hoffmann", "Ivanov", "Jensen", "Klein",
    "Lopez", "Martin", "Novak", "Olsen", "Petrov", "Quinn", "Rossi", "Schmidt", "Torres", "Ueda",
    "Vidal", "Weber", "Young", "Zimmer", "Moreau", "Silva", "Kowalski", "Berg", "Costa", "Lang"};
inline const std::vector<std::string> alias = {
    "Deep Sensation", "Nightcrawler", "Solar Drift", "Kollektiv Ost", "Bass Theory", "Moonwalker",
    "Audio Kinetics", "The Groove Brothers", "Velvet Echo", "Neon Harbour", "Sub Culture", "Lowfreq",
    "Analog Soul", "Paradox", "Hidden Agenda", "Afterhours", "DJ Pulse", "MC Rhythm", "Kinetik",
    "Blue Lagoon Sound System", "Dawn Patrol", "Midnight Society", "Static Motion", "Klangwerk",
    "Ørsted Lys", "Señor Coconut Jr.", "Zoë & The Machines", "Čapek Unit", "Kōji", "Ñu Groove"};
inline const std::vector<std::string> adjectives = {
    "Deep", "Lost", "Golden", "Midnight", "Electric", "Silent", "Broken", "Endless", "Hidden", "Velvet",
    "Cosmic", "Burning", "Frozen", "Wild", "Sweet", "Dark", "Higher", "Liquid", "Tropical", "Urban"};
inline const std::vector<std::string> nouns = {
    "Love", "Night", "Dreams", "Rhythm", "Groove", "Heart", "Fire", "Sky", "City", "Ocean", "Soul",
    "Paradise", "Machine", "Signal", "Horizon", "Desire", "Motion", "Shadow", "Sunrise", "Garden",
    "Memory", "Voices", "Storm", "Orbit", "Frequency", "Mirage", "Tide", "Pulse", "Echo", "Dance"};
inline const std::vector<std::string> mixes = {
    "Original Mix", "Extended Mix", "Club Mix", "Dub", "Radio Edit", "Instrumental", "Vocal Mix", "VIP"};
inline const std::vector<std::string> labels = {
    "Night Shift Records", "Deep Waters", "Solar Music", "Groove Republic", "Kollektiv Tapes", "Bassline Co.",
    "Midnight Audio", "Harbour Sounds", "Velvet Cuts", "Analog Rooms", "Future Past", "Low End Theory",
    "Dance Floor Science", "Concrete Jungle", "Blue Room", "Second Wave", "Subterranean", "Open Air",
    "White Label", "Modular Heart", "Ritual", "Echo Chamber", "Warehouse 9", "Polar Records"};
// Every dotted code has the part before its dot in the list as well, so a filter on a parent such
// as HOU has rows of its own.
inline const std::vector<std::string> codes = {
    "HOU", "HOU.DEE", "HOU.TEC", "HOU.PRO", "HOU.AFR", "TEC", "TEC.PEA", "TEC.MIN", "TEC.HYP", "DNB",
    "DNB.LIQ", "DNB.NEU", "BRK", "DIS", "DIS.NUD", "HIP", "HIP.DRL", "POP", "ELE", "AMB", "TRA",
    "TRA.PSY", "GAR", "GAR.UKG", "BAS", "FNK", "SOU", "REG", "LAT", "XMY"};
// The edit benchmark renames peak, so that word has to stay in this list for the rename to find
// rows.
inline const std::vector<std::string> label_words = {"vocal", "rap", "edit", "acapella", "warmup", "peak", "closer"};
// mp3 is listed three times to weight the draw: 3 in 7 files get it, the other formats 1 in 7
// each.
inline const std::vector<std::string> formats = {"mp3", "mp3", "mp3", "flac", "aiff", "wav", "m4a"};
}  // namespace pools

// A second call of files() carries on from where the engine stands, so a repeatable library needs
// a fresh object.
class LibraryGen {
 public:
  explicit LibraryGen(std::uint64_t seed = 20261019) : rng_(seed) {
    for (const auto& f : pools::first) {
      for (const auto& l : pools::last) artists_.push_back(f + " " + l);
    }
    artists_.insert(artists_.end(), pools::alias.begin(), pools::alias.end());
    // pick_artist favours low positions; without the shuffle the popular artists would nearly all
    // share the first few first names.
    std::shuffle(artists_.begin(), artists_.end(), rng_);
  }

  // 80% library tracks in dated batches, 20% Inbox tracks in releases of a few tracks.
  std::vector<morvel_core::db::ScannedFile> files(std::size_t n) {
    std::vector<morvel_core::db::ScannedFile> out;
    out.reserve(n);
    // Multiplying before dividing keeps the share right for small n: 100,000 gives 80,000 library
    // files, and 7 gives 5.
    const std::size_t library = n * 4 / 5;
    for (std::size_t i = 0; i < library; ++i) out.push_back(library_file(i));
    std::size_t i = library;
    while (i < n) {
      const std::string artist = pick_artist();
      // The FLAC or WEB mark in the name is more than decoration: inbox_file reads it back to
      // choose the format for the whole release.
      const std::string release = fmt::format("{} - {} ({}) [{}]", artist, title(), 2020 + uniform(0, 6),
                                              uniform(0, 3) == 0 ? "FLAC" : "WEB");
      const int tracks = uniform(1, 10);
      // i counts files across releases, and the check against n cuts the last release short so
      // that exactly n files come out.
      for (int t = 1; t <= tracks && i < n; ++t, ++i) out.push_back(inbox_file(release, artist, t, i));
    }
    return out;
  }

  // Marks a realistic share of rows as kept (with Inbox originals), missing, pending, discarded,
  // rated, liked and awaiting confirmation.
  static void curate(morvel_core::db::Connection& c) {
    c.transaction([&] {
      // About one library row in 16 gets a source path made of the first 8 characters of its id
      // and the last 21 of its path. The insert below reads these source paths, so this update
      // must run first.
      c.exec(
          "UPDATE tracks SET source_path = '/Users/dj/Downloads/Inbox/' || substr(id, 1, 8) || '/' || "
          "substr(path, length(path) - 20), kept_at = first_seen_at + 86400 "
          "WHERE role = 'library' AND abs(random()) % 16 = 0");
      // Adds the Inbox original for each row with a source path, under a new random id. OR IGNORE
      // skips a row that would break a uniqueness rule instead of ending the transaction.
      c.exec(
          "INSERT OR IGNORE INTO tracks (id, path, size, mtime, format, folder, role, release_dir, first_seen_at, "
          "artist, title, state) SELECT lower(hex(randomblob(16))), source_path, size, mtime, format, 'Inbox', 'inbox', "
          "substr(id, 1, 8), first_seen_at, artist, title, 'ok' FROM tracks WHERE source_path IS NOT NULL");
      // The three state updates draw independently over all rows, the new originals included, so a
      // later one can overwrite the state an earlier one set.
      c.exec("UPDATE tracks SET state = 'missing' WHERE abs(random()) % 100 = 0");
      c.exec("UPDATE tracks SET state = 'pending_delete' WHERE abs(random()) % 200 = 0");
      c.exec("UPDATE tracks SET state = 'unreadable' WHERE abs(random()) % 300 = 0");
      c.exec("INSERT OR IGNORE INTO discarded_files SELECT path, 1 FROM tracks WHERE role = 'inbox' AND abs(random()) % 40 = 0");
      c.exec("UPDATE tracks SET rating = abs(random()) % 6 WHERE abs(random()) % 5 = 0");
      c.exec("UPDATE tracks SET liked = 1 WHERE abs(random()) % 10 = 0");
      c.exec("UPDATE tracks SET to_confirm = 1 WHERE role = 'library' AND abs(random()) % 25 = 0");
    });
  }

 private:
  // Both ends are included, so uniform(0, 3) == 0 holds one time in four.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    // v must not be empty: the upper bound would be -1, below the lower one.
    return v[static_cast<std::size_t>(uniform(0, static_cast<int>(v.size()) - 1))];
  }
  // Popular artists come up far more often than the long tail.
  std::string pick_artist() {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    // The power pulls draws towards the front. With the 1,110 artists of the pools, u = 0.5 gives
    // 0.177 * 1109, position 196, so half of the draws fall on the first 197 artists.
    const auto idx = static_cast<std::size_t>(std::pow(u, 2.5) * static_cast<double>(artists_.size() - 1));
    std::string a = artists_[idx];
    // One name in 13 gains a guest from the first 201 artists, so the pools must yield at least
    // that many.
    if (uniform(0, 12) == 0) a += " feat. " + artists_[static_cast<std::size_t>(uniform(0, 200))];
    return a;
  }
  std::string title() {
    switch (uniform(0, 3)) {
      case 0: return pick(pools::adjectives) + " " + pick(pools::nouns);
      case 1: return pick(pools::nouns) + " Of The " + pick(pools::nouns);
      case 2: return pick(pools::adjectives) + " " + pick(pools::adjectives) + " " + pick(pools::nouns);
      default: return "The " + pick(pools::nouns);
    }
  }
  std::optional<std::string> mix() {
    // Of ten equal draws, two give no mix, two a remix by a drawn artist and six a name from the
    // pool.
    const int r = uniform(0, 9);
    if (r < 2) return std::nullopt;
    if (r < 4) return pick_artist() + " Remix";
    return pick(pools::mixes);
  }
  // Fills the fields both kinds of file share. It must run before the paths are built, since they
  // dereference artist and title.
  void tags(morvel_core::db::ScannedFile& f) {
    f.artist = pick_artist();
    f.title = title();
    f.mix = mix();
    f.label = pick(pools::labels);
    f.year = 2000 + uniform(0, 26);
    // Tenths from 70.0 to 180.0.
    f.bpm = 70.0 + uniform(0, 1100) / 10.0;
    f.musical_key = fmt::format("{}{}", uniform(1, 12), uniform(0, 1) ? "A" : "B");
    f.duration_ms = uniform(120000, 540000);
    f.track_no = static_cast<std::uint32_t>(uniform(1, 12));
  }

  morvel_core::db::ScannedFile library_file(std::size_t i) {
    morvel_core::db::ScannedFile f;
    tags(f);
    // About 400 batches of 200 tracks, one every few days over three years.
    const int batch_no = static_cast<int>(i / 200);
    // The start lies 80,000 seconds into its UTC day, so the offset of up to 3,600 added to mtime
    // below never crosses midnight, and a batch keeps one first-seen time. The steps also give
    // batch 16 the name 20240101, which a filter in the database benchmark asks for.
    const std::int64_t day = 1'700'000'000 + static_cast<std::int64_t>(batch_no) * 3 * 86400;
    const std::time_t t = static_cast<std::time_t>(day);
    std::tm tm{};
    // UTC keeps the batch names the same whatever the machine's time zone.
    gmtime_r(&t, &tm);
    f.batch = fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    f.format = pick(pools::formats);
    f.folder = "Library";
    f.role = "library";
    f.rel_path = fmt::format("{}/{} - {}{}.{}", *f.batch, *f.artist, *f.title, f.mix ? " (" + *f.mix + ")" : "",
                             f.format);
    f.path = "/Users/dj/Music/Library/" + f.rel_path;
    f.stamp.size = uniform(3'000'000, 60'000'000);
    f.stamp.mtime = day + uniform(0, 3600);
    // One file in seven goes without an album value.
    if (uniform(0, 6) != 0) f.album = std::make_pair(pick(pools::codes), uniform(0, 5));
    if (uniform(0, 3) == 0) f.labels = std::vector<std::string>{pick(pools::label_words)};
    return f;
  }

  morvel_core::db::ScannedFile inbox_file(const std::string& release, const std::string& artist, int no, std::size_t i) {
    morvel_core::db::ScannedFile f;
    tags(f);
    // Replaces the artist and track number that tags() drew, so that a release has one artist and
    // runs in order.
    f.artist = artist;
    f.track_no = static_cast<std::uint32_t>(no);
    f.format = release.find("FLAC") != std::string::npos ? "flac" : "mp3";
    f.folder = "Inbox";
    f.role = "inbox";
    f.release_dir = release;
    f.rel_path = fmt::format("{}/{:02} {} - {}.{}", release, no, artist, *f.title, f.format);
    f.path = "/Users/dj/Downloads/Inbox/" + f.rel_path;
    f.stamp.size = uniform(3'000'000, 60'000'000);
    // 500 files a day, one second apart: file 80,000 falls 160 days after first_scan, and file
    // 80,499 is 499 seconds later on the same day.
    f.stamp.mtime = 1'790'000'000 + static_cast<std::int64_t>(i / 500) * 86400 + static_cast<std::int64_t>(i % 500);
    return f;
  }

  std::mt19937_64 rng_;
  std::vector<std::string> artists_;
};

// The first scan after installation sees most of the library at once; later scans add the newer
// batches and Inbox downloads, a day's worth at a time.
inline constexpr std::int64_t first_scan = 1'790'000'000;

// Rounds down to the start of the UTC day, but never below first_scan: 1,790,201,600 becomes
// 1,790,121,600, while anything older gives first_scan itself.
inline std::int64_t first_seen(const morvel_core::db::ScannedFile& f) { return std::max(first_scan, f.stamp.mtime - f.stamp.mtime % 86400); }

// One transaction. The first-seen times vary by file, so the files go one day at a time through
// upsert_scanned_all: the first day, most of the library, takes the path with the indexes built
// at the end; the smaller days after it are added to the indexes row by row.
inline void insert_all(morvel_core::db::Connection& c, const std::vector<morvel_core::db::ScannedFile>& files) {
  c.transaction([&] {
    std::size_t i = 0;
    while (i < files.size()) {
      // Only neighbours are compared, so the files should come in day order, as files() returns
      // them; a scattered day would be split into several smaller calls. With 100,000 files the
      // first group holds batches 0 to 347, which is 69,600 files.
      std::size_t j = i + 1;
      while (j < files.size() && first_seen(files[j]) == first_seen(files[i])) ++j;
      morvel_core::db::upsert_scanned_all(c, std::span(files).subspan(i, j - i), first_seen(files[i]));
      i = j;
    }
  });
}

}  // namespace db_bench
