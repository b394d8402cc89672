// Scanning folders of generated audio files into a real database.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/taxonomy.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace morvel_core::scanner {
void PrintTo(const ScanReport& r, std::ostream* os) {
  nlohmann::ordered_json j;
  to_json(j, r);
  *os << j.dump();
}
}  // namespace morvel_core::scanner

namespace {

namespace fs = std::filesystem;
using morvel_core::scanner::scan_folder;
using morvel_core::scanner::ScanReport;
using Clock = std::chrono::system_clock;

std::int64_t unix_now() { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count(); }

void set_mtime(const fs::path& p, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct Row {
  std::string state;
  std::string format;
  std::optional<std::string> release_dir, batch, title, artist, original_album, original_comment, genre_code,
      foreign_tag, labels;
  std::optional<std::uint32_t> track_no;
  std::int32_t energy = 0;
};

class Scanner : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Inbox");
    fs::create_directories(dir_ / "Library");
    config_ = std::make_unique<morvel_core::config::Config>(morvel_core::config::Config::parse(
        "auth = { mode = \"none\" }\n[inbox]\nkeep_to = \"Library\"\n[delete]\nfolder = " +
            quote(dir_ / "TO_DELETE") + "\n[[folder]]\nname = \"Inbox\"\nrole = \"inbox\"\npath = " +
            quote(dir_ / "Inbox") + "\nsettle_seconds = 10\nignore = [\"**/.*\", \"**/*.part\"]\n[[folder]]\nname = \"Library\"\nrole = \"library\"\npath = " +
            quote(dir_ / "Library") + "\nsettle_seconds = 10\n",
        dir_ / "config" / "config.toml", dir_.path()));
    conn_ = std::make_unique<morvel_core::db::Connection>(morvel_core::db::open((dir_ / "data" / "morvel.db").string()));
  }

  static std::string quote(const fs::path& p) { return "\"" + p.string() + "\""; }

  // A file made by ffmpeg, old enough to have settled.
  fs::path audio(const fs::path& rel, const std::string& format, std::vector<std::pair<std::string, std::string>> meta = {},
                 std::optional<std::string> comment = {}) {
    morvel_test::AudioSpec spec{format, rel, 0.3, std::move(meta), 4, false, std::move(comment), {}, {}};
    const auto p = morvel_test::make_audio(dir_.path(), spec);
    set_mtime(p, unix_now() - 100);
    return p;
  }

  ScanReport scan(const std::string& folder, const morvel_core::taxonomy::Taxonomy* tax = nullptr,
                  morvel_core::scanner::ScanOptions options = {}) {
    return scan_folder(*conn_, *config_, tax, *config_->folder(folder), Clock::now(), std::move(options));
  }

  std::optional<Row> row(const fs::path& p) {
    auto st = conn_->prepare(
        "SELECT state, format, release_dir, batch, title, artist, original_album, original_comment, genre_code, "
        "foreign_tag, labels, track_no, energy FROM tracks WHERE path = ?1");
    st.bind_all(p.string());
    if (!st.step()) return std::nullopt;
    const auto r = st.row();
    using O = std::optional<std::string>;
    return Row{r.get<std::string>(0), r.get<std::string>(1), r.get<O>(2), r.get<O>(3), r.get<O>(4), r.get<O>(5),
               r.get<O>(6),         r.get<O>(7),         r.get<O>(8), r.get<O>(9), r.get<O>(10),
               r.get<std::optional<std::uint32_t>>(11), r.get<std::int32_t>(12)};
  }

  // `count` copies of one FLAC in Inbox/R, scanned, then all retitled (a rescan reads them again and
  // writes every row).
  void scanned_then_changed(int count) {
    const auto one = audio("Inbox/R/0.flac", "flac", {{"title", "Same"}});
    for (int i = 1; i < count; ++i) fs::copy_file(one, dir_ / "Inbox" / "R" / (std::to_string(i) + ".flac"));
    for (const auto& e : fs::directory_iterator(dir_ / "Inbox" / "R")) set_mtime(e.path(), unix_now() - 100);
    ASSERT_EQ(scan("Inbox").probed, static_cast<std::uint32_t>(count));
    for (const auto& e : fs::directory_iterator(dir_ / "Inbox" / "R")) {
      std::string bytes = morvel_test::read_file(e.path());
      const auto at = bytes.find("Same");
      ASSERT_NE(at, std::string::npos) << e.path();
      bytes.replace(at, 4, "Diff");
      std::ofstream(e.path(), std::ios::binary | std::ios::in) << bytes;
      set_mtime(e.path(), unix_now() - 50);
    }
  }

  morvel_test::TempDir dir_;
  std::unique_ptr<morvel_core::config::Config> config_;
  std::unique_ptr<morvel_core::db::Connection> conn_;
};

TEST_F(Scanner, InboxFilesAreCountedReadAndStored) {
  const auto tagged = audio("Inbox/Release/CD1/01.mp3", "mp3", {{"title", "Song (Club Mix)"}, {"artist", "A"}});
  const auto loose = audio("Inbox/Track.MP3", "mp3", {{"title", "Loose"}});
  const auto future = audio("Inbox/future.flac", "flac", {{"title", "Future"}});
  set_mtime(future, unix_now() + 3600);  // a clock gone wrong, not a write in progress
  const auto fresh = audio("Inbox/Rel/fresh.wav", "wav");
  set_mtime(fresh, unix_now() - 3);
  const auto soon = audio("Inbox/Rel/soon.wav", "wav");
  set_mtime(soon, unix_now() + 2);  // within the clocks' slack: still being written
  const auto noise = morvel_test::write_noise(dir_ / "Inbox" / "Rel" / "07 Noise - Maker.mp3", 20'000);
  set_mtime(noise, unix_now() - 100);
  dir_.write("Inbox/Rel/song.mp3.part", "x");
  dir_.write("Inbox/.hidden.mp3", "x");
  dir_.write("Inbox/notes.txt", "x");
  dir_.write("Inbox/Rel/bad\xff name.mp3", "x");

  std::string log;
  morvel_core::log::capture_for_tests(&log);
  const ScanReport report = scan("Inbox");
  morvel_core::log::capture_for_tests(nullptr);

  EXPECT_EQ(report, (ScanReport{"Inbox", true, 6, 4, 1, 2, 1, 2, 0, {}, false, 0, {}}));
  EXPECT_THAT(log, ::testing::HasSubstr("unreadable audio file"));
  EXPECT_THAT(log, ::testing::HasSubstr("left out files whose names aren't valid UTF-8"));

  const auto t = row(tagged);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->state, "ok");
  EXPECT_EQ(t->release_dir, "Release");
  EXPECT_EQ(t->title, "Song");
  EXPECT_EQ(row(loose)->format, "mp3");
  EXPECT_EQ(row(loose)->release_dir, std::nullopt);
  EXPECT_EQ(row(future)->title, "Future");
  EXPECT_EQ(row(fresh), std::nullopt);
  const auto n = row(noise);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->state, "unreadable");
  EXPECT_EQ(n->artist, "Noise");
  EXPECT_EQ(n->title, "Maker");
  EXPECT_EQ(n->track_no, 7u);
}

TEST_F(Scanner, RescansSkipUnchangedFilesAndTrackMissingOnes) {
  const auto a = audio("Inbox/R/a.mp3", "mp3", {{"title", "A"}});
  const auto b = audio("Inbox/R/b.flac", "flac", {{"title", "B"}});
  const auto bad = morvel_test::write_noise(dir_ / "Inbox" / "bad.m4a", 3000);
  set_mtime(bad, unix_now() - 100);
  EXPECT_EQ(scan("Inbox"), (ScanReport{"Inbox", true, 3, 3, 1, 0, 0, 0, 0, {}, false, 0, {}}));
  // Unchanged files, the unreadable one included, are not read again.
  EXPECT_EQ(scan("Inbox"), (ScanReport{"Inbox", true, 3, 0, 0, 0, 0, 0, 0, {}, false, 0, {}}));
  fs::remove(bad);

  const auto kept = dir_ / "kept.flac";
  fs::rename(b, kept);
  EXPECT_EQ(scan("Inbox").missing, 2u);
  EXPECT_EQ(row(b)->state, "missing");
  fs::rename(kept, b);  // back, unchanged: found again (read again when its change time shows the move)
  const ScanReport back = scan("Inbox");
  EXPECT_EQ(back.seen, 2u);
  EXPECT_LE(back.probed, 1u);
  EXPECT_EQ(back.missing, 0u);
  EXPECT_EQ(row(b)->state, "ok");

  set_mtime(a, unix_now() - 50);  // touched: read again, and found as its row says
  const ScanReport touched = scan("Inbox");
  EXPECT_EQ(touched.probed, 0u);
  EXPECT_GE(touched.unchanged, 1u);

  fs::remove_all(dir_ / "Inbox");
  std::string log;
  morvel_core::log::capture_for_tests(&log);
  EXPECT_EQ(scan("Inbox"), (ScanReport{"Inbox", false, 0, 0, 0, 0, 0, 0, 2, {}, false, 0, {}}));  // a and b; bad.m4a was already
  morvel_core::log::capture_for_tests(nullptr);
  EXPECT_THAT(log, ::testing::HasSubstr("folder doesn't exist; its tracks show as missing"));
  EXPECT_EQ(row(a)->state, "missing");
}

TEST_F(Scanner, AFileGoneBetweenTheListingAndItsReadMakesNoRow) {
  const auto changed = audio("Library/20260101/changed.flac", "flac", {{"title", "Changed"}});
  ASSERT_EQ(scan("Library").probed, 1u);
  set_mtime(changed, unix_now() - 50);
  // Two kept files that an undo takes back to the Inbox, and a changed one deleted, while the scan
  // has listed them and not read them yet; one more file stays.
  const auto kept_flac = audio("Library/20260101/kept.flac", "flac", {{"title", "Kept"}});
  const auto kept_mp3 = audio("Library/20260101/kept.mp3", "mp3", {{"title", "Kept too"}});
  const auto stays = audio("Library/20260101/stays.mp3", "mp3", {{"title", "Stays"}});
  fs::create_directories(dir_ / "Inbox" / "Back");
  std::vector<fs::path> listed;
  morvel_core::scanner::ScanOptions options;
  options.before_reads = [&](const std::vector<fs::path>& paths) {
    listed.insert(listed.end(), paths.begin(), paths.end());
    fs::rename(kept_flac, dir_ / "Inbox" / "Back" / "kept.flac");
    fs::rename(kept_mp3, dir_ / "Inbox" / "Back" / "kept.mp3");
    fs::remove(changed);
  };
  std::string log;
  morvel_core::log::capture_for_tests(&log);
  const ScanReport report = scan("Library", nullptr, options);
  morvel_core::log::capture_for_tests(nullptr);

  EXPECT_THAT(listed, ::testing::UnorderedElementsAre(changed, kept_flac, kept_mp3, stays));
  EXPECT_EQ(report, (ScanReport{"Library", true, 4, 1, 0, 0, 0, 0, 1, {}, false, 0, {}}));
  EXPECT_EQ(row(kept_flac), std::nullopt);
  EXPECT_EQ(row(kept_mp3), std::nullopt);
  EXPECT_EQ(row(changed)->state, "missing");
  EXPECT_EQ(row(stays)->state, "ok");
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("unreadable audio file")));
}

TEST_F(Scanner, AFileGoneBetweenItsReadAndItsRowMakesNoRow) {
  // Files whose tags the scan read, gone from their paths before their rows were written (a kept
  // file taken back to the Inbox by an undo, a release folder disposed of): no row may name a path
  // they left. The look asks of each path as it is then, its folders' new places not counted.
  const auto one = audio("one.mp3", "mp3", {{"title", "One"}});
  const fs::path away = dir_ / "away";
  const struct {
    const char* name;
    std::function<void(const fs::path& batch)> change;
    std::vector<std::string> rows;  // the files that keep a row
  } cases[] = {
      {"a file moved away", [&](const fs::path& b) { fs::rename(b / "Rel/CD1/a.mp3", away / "a.mp3"); },
       {"Rel/CD1/b.mp3", "Rel/c.mp3", "d.mp3"}},
      {"a file deleted", [](const fs::path& b) { fs::remove(b / "Rel/CD1/a.mp3"); }, {"Rel/CD1/b.mp3", "Rel/c.mp3", "d.mp3"}},
      {"a file replaced by a folder",
       [](const fs::path& b) {
         fs::remove(b / "Rel/CD1/a.mp3");
         fs::create_directory(b / "Rel/CD1/a.mp3");
       },
       {"Rel/CD1/b.mp3", "Rel/c.mp3", "d.mp3"}},
      {"a file replaced by a link to it",
       [&](const fs::path& b) {
         fs::rename(b / "Rel/CD1/a.mp3", away / "a.mp3");
         fs::create_symlink(away / "a.mp3", b / "Rel/CD1/a.mp3");
       },
       {"Rel/CD1/b.mp3", "Rel/c.mp3", "d.mp3"}},
      {"its folder renamed", [](const fs::path& b) { fs::rename(b / "Rel/CD1", b / "Rel/CD2"); }, {"Rel/c.mp3", "d.mp3"}},
      {"a folder above renamed", [](const fs::path& b) { fs::rename(b / "Rel", b / "Rel2"); }, {"d.mp3"}},
      {"its folder moved away", [&](const fs::path& b) { fs::rename(b / "Rel/CD1", away / "CD1"); }, {"Rel/c.mp3", "d.mp3"}},
  };
  const std::vector<std::string> files = {"Rel/CD1/a.mp3", "Rel/CD1/b.mp3", "Rel/c.mp3", "d.mp3"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(away);
    fs::create_directories(away);
    const fs::path batch = dir_ / "Library" / ("2026010" + std::to_string(++n));
    for (const auto& f : files) {
      fs::create_directories((batch / f).parent_path());
      fs::copy_file(one, batch / f);
      set_mtime(batch / f, unix_now() - 100);
    }
    morvel_core::scanner::ScanOptions options;
    options.before_writes = [&](const std::vector<fs::path>& paths) {
      EXPECT_THAT(paths, ::testing::Contains(batch / "Rel/CD1/a.mp3"));
      c.change(batch);
    };
    const ScanReport report = scan("Library", nullptr, options);
    EXPECT_EQ(report.probed, c.rows.size());
    for (const auto& f : files) {
      const bool kept = std::find(c.rows.begin(), c.rows.end(), f) != c.rows.end();
      EXPECT_EQ(row(batch / f).has_value(), kept) << f;
    }
    fs::remove_all(batch);  // what moved inside it is no news for the next case
  }
}

// With no descriptor to be had when its row is written (a server at its limit of open files), a
// file that is there is still found there: its row is written.
TEST_F(Scanner, AFileIsFoundWhereItIsWithoutADescriptorToSpare) {
  const auto p = audio("Library/20260101/Rel/a.mp3", "mp3", {{"title", "A"}});
  struct Limit {
    rlimit saved{};
    ~Limit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit.saved), 0);
  morvel_core::scanner::ScanOptions options;
  options.before_writes = [&](const std::vector<fs::path>&) {
    // The limit at the lowest free descriptor: no file or folder can be opened.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = limit.saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  };
  const ScanReport report = scan("Library", nullptr, options);
  ::setrlimit(RLIMIT_NOFILE, &limit.saved);
  EXPECT_EQ(report.probed, 1u);
  ASSERT_TRUE(row(p));
  EXPECT_EQ(row(p)->title, "A");
}

TEST_F(Scanner, AFileTheTagWriterWritesMeanwhileIsItsToRecord) {
  // Between the scan's read and its row: the writer has recorded one file as it left it, and is
  // writing another (its note is open). Neither is the scan's news; the third file is.
  const auto recorded = audio("Library/20260101/recorded.mp3", "mp3", {{"title", "R"}});
  const auto writing = audio("Library/20260101/writing.mp3", "mp3", {{"title", "W"}});
  auto other = audio("Library/20260101/other.mp3", "mp3", {{"title", "O"}});
  ASSERT_EQ(scan("Library").probed, 3u);
  other = audio("Library/20260101/other.mp3", "mp3", {{"title", "Other"}});
  // One time for the files and the writer's record: a second ticking between them is a real change.
  const auto stamp = unix_now() - 50;
  for (const auto& p : {recorded, writing, other}) set_mtime(p, stamp);
  morvel_core::scanner::ScanOptions options;
  options.before_writes = [&](const std::vector<fs::path>&) {
    auto as_left = conn_->prepare(
        "UPDATE tracks SET size = ?2, mtime = ?3, ctime = ?4, device = ?5, inode = ?6 WHERE path = ?1");
    as_left.bind(1, recorded.string());
    morvel_core::db::bind_stamp(as_left, 2, morvel_core::db::stamp_of(recorded).value());
    as_left.run();
    conn_->prepare("INSERT INTO tag_writes (track_id, requested_at) SELECT id, 1 FROM tracks WHERE path = ?1")
        .bind_all(writing.string())
        .run();
  };
  const ScanReport report = scan("Library", nullptr, options);
  EXPECT_EQ(report.probed, 1u);
  EXPECT_EQ(report.changed, std::vector<std::string>{other.string()});
}

// A row whose stamp can't vouch for its file (taken within the file's own change second, or
// recorded before change times were) has the file read again: only the stamp changes when the file
// holds what the row says, the row takes what changed otherwise. An in-place change that keeps the
// size and puts the mtime back is seen by its change time.
TEST_F(Scanner, AStampThatCantVouchHasItsFileReadAgain) {
  const struct {
    const char* name;
    const char* forget;  // what the row's stamp is left without (none: it vouches)
    bool change;         // the file changed in place, keeping its size and mtime
  } cases[] = {
      {"racy, unchanged", "ctime = NULL", false},
      {"racy, changed", "ctime = NULL", true},
      {"recorded before change times, unchanged", "ctime = NULL, device = NULL, inode = NULL", false},
      {"recorded before change times, changed", "ctime = NULL, device = NULL, inode = NULL", true},
      {"a volume mounted again under another device number, unchanged", "device = device + 1", false},
      {"a volume mounted again under another device number, changed", "device = device + 1", true},
      {"vouching, changed", nullptr, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = audio("Library/20260101/" + std::to_string(n++) + ".mp3", "mp3", {{"title", "Song Alpha"}});
    ASSERT_EQ(scan("Library").probed, 1u);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    conn_->prepare("UPDATE tracks SET ctime = ?2 WHERE path = ?1")
        .bind_all(p.string(), static_cast<std::int64_t>(before.st_ctim.tv_sec))
        .run();
    if (c.forget != nullptr) {
      conn_->prepare(std::string("UPDATE tracks SET ") + c.forget + " WHERE path = ?1").bind_all(p.string()).run();
    }
    if (c.change) {
      // A stamp that vouches was taken after its change's second: the change comes later.
      while (c.forget == nullptr && morvel_core::db::stamp_clock() <= before.st_ctim.tv_sec + 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::string bytes = morvel_test::read_file(p);
      const auto at = bytes.find("Song Alpha");
      ASSERT_NE(at, std::string::npos);
      bytes.replace(at, 10, "Song Omega");
      std::ofstream(p, std::ios::binary | std::ios::in) << bytes;
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    const auto revision = [&] {
      auto st = conn_->prepare("SELECT revision FROM tracks WHERE path = ?1");
      st.bind_all(p.string());
      return st.step() ? st.row().get<std::int64_t>(0) : -1;
    };
    const auto before_scan = revision();
    const ScanReport report = scan("Library");
    EXPECT_EQ(report.probed, c.change ? 1u : 0u);
    EXPECT_EQ(report.changed.size(), c.change ? 1u : 0u);
    EXPECT_EQ(row(p)->title, c.change ? "Song Omega" : "Song Alpha");
    EXPECT_EQ(revision(), c.change ? before_scan + 1 : before_scan) << "a new stamp alone is no change";
    const auto stamp = morvel_core::db::file_stamp(*conn_, p.string());
    ASSERT_TRUE(stamp);
    EXPECT_NE(stamp->stamp.inode, 0) << "the whole stamp is recorded";
    EXPECT_EQ(stamp->stamp.device, static_cast<std::int64_t>(before.st_dev));
  }
}

// A file whose stamp moved while its fields didn't (its mode changed, a copy that kept its times
// took its place, a rename of another link moved its change time, a touch) is read again and takes
// only its new stamp: not probed, not named, its row's revision as it was. A write owed for its
// track is asked for; a file whose fields changed is still read and named.
TEST_F(Scanner, AFileReadAgainAsItsRowSaysTakesOnlyItsStamp) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool news;             // probed and named
    bool owed = false;     // a tag write is owed for the track
    bool missing = false;  // the row was 'missing'
  } cases[] = {
      {"its mode changed", [](const fs::path& p) { fs::permissions(p, fs::perms::group_write, fs::perm_options::add); },
       false},
      {"its mode changed, a write owed",
       [](const fs::path& p) { fs::permissions(p, fs::perms::group_write, fs::perm_options::add); }, false, true},
      {"a copy with its times in its place",
       [](const fs::path& p) {
         const fs::path copy = p.string() + ".copy";
         fs::copy_file(p, copy);
         fs::last_write_time(copy, fs::last_write_time(p));
         fs::rename(copy, p);
       },
       false},
      {"another link renamed over",
       [](const fs::path& p) {
         const fs::path other = p.string() + ".link";
         fs::create_hard_link(p, other);
         fs::rename(other, p.string() + ".moved");
         fs::remove(p.string() + ".moved");
       },
       false},
      {"touched", [](const fs::path& p) { set_mtime(p, unix_now() - 60); }, false},
      {"found again", [](const fs::path& p) { fs::permissions(p, fs::perms::group_write, fs::perm_options::add); },
       true, false, true},
      {"retitled", [](const fs::path& p) {
         std::string bytes = morvel_test::read_file(p);
         bytes.replace(bytes.find("Song Alpha"), 10, "Song Omega");
         std::ofstream(p, std::ios::binary | std::ios::in) << bytes;
         set_mtime(p, unix_now() - 60);
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = audio("Library/20260101/" + std::to_string(n++) + ".mp3", "mp3", {{"title", "Song Alpha"}});
    ASSERT_EQ(scan("Library").probed, 1u);
    auto id_of = conn_->prepare("SELECT id FROM tracks WHERE path = ?1");
    id_of.bind_all(p.string());
    ASSERT_TRUE(id_of.step());
    const std::string id = id_of.row().get<std::string>(0);
    if (c.owed) {
      conn_->prepare("INSERT INTO owed_tag_writes (track_id, due_at) VALUES (?1, 1)").bind_all(id).run();
    }
    if (c.missing) conn_->prepare("UPDATE tracks SET state = 'missing' WHERE id = ?1").bind_all(id).run();
    const auto revision = morvel_core::db::get_track(*conn_, id)->revision;
    c.change(p);
    struct stat now {};
    ASSERT_EQ(::stat(p.c_str(), &now), 0);

    const ScanReport report = scan("Library");
    EXPECT_EQ(report.probed, c.news && !c.missing ? 1u : 0u);
    // (Files of the cases before, whose new stamps were taken within their change's second, are
    // read again too, and found unchanged.)
    if (!c.news || c.missing) {
      EXPECT_GE(report.unchanged, 1u);
    }
    EXPECT_EQ(report.changed, c.news ? std::vector<std::string>{p.string()} : std::vector<std::string>{});
    EXPECT_EQ(report.owed_unchanged, c.owed ? std::vector<std::string>{id} : std::vector<std::string>{});
    const auto t = morvel_core::db::get_track(*conn_, id);
    EXPECT_EQ(t->revision, c.news ? revision + 1 : revision);
    EXPECT_EQ(t->title, c.name == std::string("retitled") ? "Song Omega" : "Song Alpha");
    EXPECT_EQ(t->state, "ok");
    const auto stamp = morvel_core::db::file_stamp(*conn_, p.string());
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->stamp.inode, static_cast<std::int64_t>(now.st_ino)) << "the new stamp is recorded";
    EXPECT_EQ(stamp->stamp.mtime, static_cast<std::int64_t>(now.st_mtim.tv_sec));
    const ScanReport again = scan("Library");
    EXPECT_EQ(again.probed, 0u);
    EXPECT_TRUE(again.changed.empty());
    conn_->exec("DELETE FROM owed_tag_writes");
  }
}

TEST_F(Scanner, AVolumesTrashInsideAFolderIsNeverEntered) {
  // The Library at the top of its volume, without an ignore for hidden names: the trashes are
  // passed by, folders that only resemble one are scanned.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".Trash-1000/files/a.mp3", false}, {".Trash/1000/files/b.mp3", false}, {".Trashes/501/c.mp3", false},
      {"Rel/.Trash/d.mp3", false},        {".Trash-/e.mp3", true},            {".Trash-10x/f.mp3", true},
      {"Trash/g.mp3", true},              {".trash/h.mp3", true},             {".Trash-1000.mp3", true},
  };
  for (const auto& [rel, scanned] : cases) {
    set_mtime(morvel_test::write_noise(dir_ / "Library" / rel, 3000), unix_now() - 100);
  }
  EXPECT_EQ(scan("Library").seen, 5u);
  for (const auto& [rel, scanned] : cases) EXPECT_EQ(row(dir_ / "Library" / rel).has_value(), scanned) << rel;
}

// The scan's own checkpoints come after so many rows written, not files looked at. The log starts
// over only after a checkpoint, so its length after the next commit tells whether one ran.
TEST_F(Scanner, TheScansCheckpointsCountRowsWritten) {
  int frames = 0;  // in the log after the last commit
  sqlite3_wal_hook(
      conn_->handle(),
      [](void* out, sqlite3*, const char*, int n) {
        *static_cast<int*>(out) = n;
        return SQLITE_OK;
      },
      &frames);
  scanned_then_changed(2400);
  // Every file is the tag writer's (its note is open): read, and no row written.
  conn_->exec("INSERT INTO tag_writes (track_id, requested_at) SELECT id, 1 FROM tracks");
  const int before = frames;
  ASSERT_GT(before, 0);
  EXPECT_EQ(scan("Inbox").probed, 0u);
  conn_->exec("DELETE FROM tag_writes");
  EXPECT_GT(frames, before) << "no rows written, no checkpoint: the log goes on";
  // Every row written again, with the indexes as they are (no file is new): the log starts over
  // within the scan.
  const int grown = frames;
  std::string log;
  morvel_core::log::capture_for_tests(&log);
  EXPECT_EQ(scan("Inbox").probed, 2400u);
  morvel_core::log::capture_for_tests(nullptr);
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("indexes are built once")));
  EXPECT_LT(frames, grown / 2);
}

TEST_F(Scanner, LibraryFilesGetBatchesAlbumTagsAndLabels) {
  const auto tax = morvel_core::taxonomy::Taxonomy::build("", dir_ / "taxonomy.toml");
  const auto album = tax->album("AFH", 3);
  ASSERT_TRUE(album);
  const std::string label = tax->labels().front().tag;
  const auto tagged = audio("Library/20261019/Album/01.flac", "flac", {{"album", *album}, {"title", "T"}},
                            "great tune " + tax->render_labels({label}));
  const auto plain = audio("Library/Keep/02.mp3", "mp3", {{"album", "Just An Album"}}, "just words");

  EXPECT_EQ(scan("Library", tax.get()), (ScanReport{"Library", true, 2, 2, 0, 0, 0, 0, 0, {}, false, 0, {}}));
  const auto t = row(tagged);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->batch, "20261019");
  EXPECT_EQ(t->genre_code, "AFH");
  EXPECT_EQ(t->energy, 3);
  EXPECT_EQ(t->original_album, std::nullopt);
  EXPECT_EQ(t->original_comment, "great tune");
  EXPECT_THAT(t->labels.value_or(""), ::testing::HasSubstr(label));
  const auto p = row(plain);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->batch, std::nullopt);
  EXPECT_EQ(p->original_album, "Just An Album");
  EXPECT_EQ(p->original_comment, "just words");
}

TEST_F(Scanner, ADeleteFolderInsideTheLibraryIsNeitherEnteredNorCounted) {
  // A layout with TO_DELETE inside the Library loads, and its files (settling, partial or whole)
  // stay out of the Library's scan.
  std::string text = "auth = { mode = \"none\" }\n[delete]\nfolder = " + quote(dir_ / "Library" / "TO_DELETE") +
                     "\n[[folder]]\nname = \"Library\"\nrole = \"library\"\npath = " + quote(dir_ / "Library") +
                     "\nsettle_seconds = 10\nignore = [\"**/*.part\"]\n";
  config_ = std::make_unique<morvel_core::config::Config>(
      morvel_core::config::Config::parse(text, dir_ / "config" / "config.toml", dir_.path()));
  const auto kept = audio("Library/Keep/01.mp3", "mp3");
  const auto disposed = audio("Library/TO_DELETE/Old/02.mp3", "mp3");
  audio("Library/TO_DELETE/03.flac", "flac");
  set_mtime(audio("Library/TO_DELETE/fresh.wav", "wav"), unix_now() - 1);
  dir_.write("Library/TO_DELETE/04.mp3.part", "x");
  EXPECT_EQ(scan("Library"), (ScanReport{"Library", true, 1, 1, 0, 0, 0, 0, 0, {}, false, 0, {}}));
  EXPECT_TRUE(row(kept));
  EXPECT_FALSE(row(disposed));
}

TEST_F(Scanner, ManyFilesAreReadTogetherAndAllStored) {
  const auto one = audio("Inbox/R/0.flac", "flac", {{"title", "Same"}});
  for (int i = 1; i < 600; ++i) fs::copy_file(one, dir_ / "Inbox" / "R" / (std::to_string(i) + ".flac"));
  const auto noise = morvel_test::write_noise(dir_ / "Inbox" / "R" / "zz.flac", 5000);
  for (const auto& e : fs::directory_iterator(dir_ / "Inbox" / "R")) set_mtime(e.path(), unix_now() - 100);
  EXPECT_EQ(scan("Inbox"), (ScanReport{"Inbox", true, 601, 601, 1, 0, 0, 0, 0, {}, false, 0, {}}));
  EXPECT_EQ(row(dir_ / "Inbox" / "R" / "599.flac")->title, "Same");
  EXPECT_EQ(row(noise)->state, "unreadable");
}

// A scan in parts lets other writes in between and ends like one whole scan; a rescan that
// changed every file reads them chunk by chunk.
TEST_F(Scanner, AScanInPartsYieldsBetweenChunksAndEndsTheSame) {
  ASSERT_NO_FATAL_FAILURE(scanned_then_changed(600));
  fs::remove(dir_ / "Inbox" / "R" / "7.flac");

  morvel_core::scanner::FolderScanner parts(*config_, nullptr, *config_->folder("Inbox"), Clock::now());
  parts.walk();
  int steps = 0;
  for (bool done = false; !done; ++steps) {
    done = parts.step(*conn_);
    // Another writer between the parts: not inside a transaction of the scan.
    EXPECT_FALSE(conn_->in_transaction());
    conn_->exec("UPDATE tracks SET rating = rating + 1 WHERE rowid = 1");
  }
  EXPECT_GE(steps, 3) << "599 changed files are read in chunks of 256";
  EXPECT_EQ(parts.report(), (ScanReport{"Inbox", true, 599, 599, 0, 0, 0, 0, 1, {}, false, 0, {}}));
  EXPECT_EQ(row(dir_ / "Inbox" / "R" / "7.flac")->state, "missing");
}

// The scan compares its files with the rows it read at its start; rows another writer adds between
// its parts, on the scan's own connection or on another one, are seen by the parts that follow.
TEST_F(Scanner, RowsWrittenBetweenThePartsOfAScanAreSeen) {
  ASSERT_NO_FATAL_FAILURE(scanned_then_changed(600));

  auto other = morvel_core::db::open((dir_ / "data" / "morvel.db").string());
  // A row of a file that isn't there, as a writer that knew of it would have added it.
  const auto ghost = [&](morvel_core::db::Connection& c, const std::string& name) {
    morvel_core::db::ScannedFile f;
    f.path = (dir_ / "Inbox" / "R" / name).string();
    f.stamp.size = 1;
    f.format = "flac";
    f.folder = "Inbox";
    f.role = "inbox";
    f.release_dir = "R";
    f.rel_path = "R/" + name;
    morvel_core::db::upsert_scanned(c, f, unix_now());
  };
  morvel_core::scanner::FolderScanner parts(*config_, nullptr, *config_->folder("Inbox"), Clock::now());
  parts.walk();
  ASSERT_FALSE(parts.step(*conn_));
  ghost(*conn_, "ghost of this connection.flac");
  ASSERT_FALSE(parts.step(*conn_));
  ghost(other, "ghost of another connection.flac");
  while (!parts.step(*conn_)) {
  }
  EXPECT_EQ(parts.report(), (ScanReport{"Inbox", true, 600, 600, 0, 0, 0, 0, 2, {}, false, 0, {}}));
  EXPECT_EQ(row(dir_ / "Inbox" / "R" / "ghost of this connection.flac")->state, "missing");
  EXPECT_EQ(row(dir_ / "Inbox" / "R" / "ghost of another connection.flac")->state, "missing");
}

// Rows are found by path as well as by folder: a file stored under another folder's name is moved
// to this one without being read, and a row of this folder outside its directory (the folder's path
// changed) goes missing.
TEST_F(Scanner, RowsOfOtherFoldersAndPathsOutsideTheFolder) {
  const auto a = audio("Inbox/R/a.mp3", "mp3", {{"title", "A"}});
  const auto elsewhere = audio("Elsewhere/b.mp3", "mp3", {{"title", "B"}});
  ASSERT_EQ(scan("Inbox").probed, 1u);
  conn_->prepare("UPDATE tracks SET folder = 'Library', role = 'library', release_dir = NULL WHERE path = ?1")
      .bind_all(a.string())
      .run();
  morvel_core::db::ScannedFile f;
  f.path = elsewhere.string();
  f.format = "mp3";
  f.folder = "Inbox";
  f.role = "inbox";
  f.rel_path = "b.mp3";
  morvel_core::db::upsert_scanned(*conn_, f, unix_now());

  EXPECT_EQ(scan("Inbox"), (ScanReport{"Inbox", true, 1, 0, 0, 0, 0, 0, 1, {}, false, 0, {}}));
  auto st = conn_->prepare("SELECT folder, role, release_dir, state FROM tracks WHERE path = ?1");
  st.bind_all(a.string());
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.row().get<std::string>(0), "Inbox");
  EXPECT_EQ(st.row().get<std::string>(1), "inbox");
  EXPECT_EQ(st.row().get<std::optional<std::string>>(2), "R");
  EXPECT_EQ(st.row().get<std::string>(3), "ok");
  EXPECT_EQ(row(elsewhere)->state, "missing");
}

// A large first scan writes with the track indexes paused; it must end with all of them in place.
TEST_F(Scanner, LargeFirstScanEndsWithEveryIndex) {
  const auto indexes = [&] {
    auto st = conn_->prepare(
        "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
        "tbl_name = 'tracks' ORDER BY name)");
    st.step();
    return st.row().get<std::string>(0);
  };
  const std::string before = indexes();
  const auto count = static_cast<std::uint32_t>(morvel_core::db::index_pause_minimum + 100);
  fs::create_directories(dir_ / "Library" / "20261019");
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto p = morvel_test::write_noise(dir_ / "Library" / "20261019" / (std::to_string(i) + ".mp3"), 64);
    set_mtime(p, unix_now() - 100);
  }
  std::string log;  // one warning a file
  morvel_core::log::capture_for_tests(&log);
  const auto report = scan("Library");
  morvel_core::log::capture_for_tests(nullptr);
  EXPECT_EQ(report, (ScanReport{"Library", true, count, count, count, 0, 0, 0, 0, {}, false, 0, {}}));
  EXPECT_EQ(indexes(), before);
  EXPECT_EQ(morvel_core::db::track_count(*conn_), count);
  EXPECT_EQ(row(dir_ / "Library" / "20261019" / "7.mp3")->batch, "20261019");
}

TEST(ScannerPaths, ReleasesAndBatches) {
  using morvel_core::scanner::batch_of;
  using morvel_core::scanner::release_of;
  EXPECT_EQ(release_of("01.mp3"), std::nullopt);
  EXPECT_EQ(release_of("Release/CD1/01.mp3"), "Release");
  EXPECT_EQ(release_of("Rel\xff/01.mp3"), "Rel\xEF\xBF\xBD");
  EXPECT_EQ(release_of("../x.mp3"), std::nullopt);
  EXPECT_EQ(batch_of("20261019/Album/01.mp3", "%Y%m%d"), "20261019");
  EXPECT_EQ(batch_of("20261019/20261020/01.mp3", "%Y%m%d"), "20261020");
  EXPECT_EQ(batch_of("Keep/01.mp3", "%Y%m%d"), std::nullopt);
  EXPECT_EQ(batch_of("20261019.mp3", "%Y%m%d"), std::nullopt);
}

}  // namespace
