// An edit answered 200 stays owed until its file holds it, through the real router and tag writer:
// a file touched or rewritten by another program during the writer's copy, a full disk until
// space comes back, a file put at the path right after the writer's rename, a failure after the
// rename (the folder's flush). The writer's file steps are acted on through its options. The file
// ends holding the edit beside the other program's change, and no scan meanwhile takes the old
// tags back into the row; only another program's later change to the Album wins, as a conflict.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvel_core/db.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/tagwrite.hpp"
#include "support/album_tag.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "writer/writer.hpp"

namespace {

namespace db = morvel_core::db;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string k_edited = "09 DNB.LIQ E4 Drum & Bass (Liquid)";

// What another program does at a step of the writer, the nth time the writer reaches it.
using Act = std::function<void(const fs::path& file, int nth)>;

// The file as another program leaves it: a new mtime, the same bytes.
void touch(const fs::path& file) {
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), now, 0), 0);
}

// Another tagger's change to a field the writer doesn't own, in place: the title "Song" becomes
// "Tune" in the file's own bytes (same size).
void retitle_in_place(const fs::path& file) {
  const std::string bytes = morvel_test::read_file(file);
  const auto at = bytes.find("Song", bytes.find("TIT2"));
  ASSERT_NE(at, std::string::npos);
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, "Tune", 4, static_cast<off_t>(at)), 4);
  ::close(fd);
}

// An mp3 of the Library with the Album "Old Album", an hour old (or another Album, just made).
fs::path make_song(const fs::path& folder, const std::string& name, const std::string& title,
                   const std::string& album = "Old Album", double seconds = 0.3) {
  morvel_test::AudioSpec spec;
  spec.format = "mp3";
  spec.name = name;
  spec.seconds = seconds;
  spec.metadata = {{"album", album}, {"title", title}};
  const auto path = morvel_test::make_audio(folder, spec);
  if (album == "Old Album") fs::last_write_time(path, fs::last_write_time(path) - 1h);
  return path;
}

// Another program puts `from` at `file`'s path in one rename (a sync tool, a tagger's save).
void put_over(const fs::path& from, const fs::path& file) { fs::rename(from, file); }

// The folder's flush after the writer's rename fails.
[[noreturn]] void flush_fails() {
  throw morvel_core::tagwrite::TagWriteError::io(std::make_error_code(std::errc::io_error));
}

struct FailingWrites {
  FailingWrites() : app(options()) {
    morvel::writer::Timing timing;
    timing.coalesce = 0ms;
    timing.retry_first = 100ms;
    timing.retry_most = 400ms;
    morvel_core::tagwrite::WriteHooks hooks;
    hooks.copied = [this](const fs::path& temp) {
      // ".name.mp3.morvel-tmp" beside "name.mp3"
      std::string name = temp.filename().string();
      name = name.substr(1, name.size() - 1 - std::string(".morvel-tmp").size());
      act(copied, temp.parent_path() / name);
    };
    hooks.placed = [this](const fs::path& path) { act(placed, path); };
    morvel::writer::spawn(app.server.io().get_executor(), app.state, app.state.writer_tx,
                          morvel::writer::steady_clock(), timing, hooks);
  }
  static morvel_test::ConfigOptions options() {
    morvel_test::ConfigOptions o;
    o.auth_none = true;
    // A file changed less than this long ago may still be being written: the writer waits.
    o.edit = [](std::string& text) {
      const std::string settle = "settle_seconds = 10";
      text.replace(text.find(settle), settle.size(), "settle_seconds = 2");
    };
    return o;
  }

  void act(std::map<std::string, Act>& acts, const fs::path& file) {
    Act a;
    int nth = 0;
    {
      const std::lock_guard lock(mutex);
      const auto it = acts.find(file.filename().string());
      if (it == acts.end()) return;
      a = it->second;
      nth = ++reached[&acts == &copied ? "copied " + file.string() : "placed " + file.string()];
    }
    a(file, nth);
  }

  // Scans the Library as the scan worker would.
  void scan() {
    const auto* folder = app.state.config->folder("Library");
    const auto tax = app.state.tax();
    app.state.database->writer.with([&](db::Connection& c) {
      morvel_core::scanner::scan_folder(c, *app.state.config, tax.get(), *folder, std::chrono::system_clock::now());
    });
  }
  std::string id_of(const fs::path& file) {
    return app.state.database->writer.with([&](db::Connection& c) {
      auto st = c.prepare("SELECT id FROM tracks WHERE path = ?1");
      st.bind(1, file.string());
      return st.step() ? st.row().get<std::string>(0) : std::string();
    });
  }
  bool owed(const std::string& id) {
    return app.state.database->writer.with([&](db::Connection& c) {
      auto st = c.prepare("SELECT 1 FROM owed_tag_writes WHERE track_id = ?1");
      st.bind(1, id);
      return st.step();
    });
  }
  json detail(const std::string& id) {
    const auto r = morvel_test::request(app.server.port(), {"GET", "/api/tracks/" + id + "/detail", {}, std::nullopt});
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
  void edit(const std::string& id, const json& patch = json{{"genre_code", "DNB.LIQ"}, {"energy", 4}}) {
    const auto r = morvel_test::request(app.server.port(), {"PATCH", "/api/tracks/" + id,
                                                            {{"Content-Type", "application/json"}}, patch.dump()});
    ASSERT_EQ(r.status, 200u) << r.body;
  }

  morvel_test::AppFixture app;
  std::mutex mutex;
  std::map<std::string, Act> copied, placed;  // by file name
  std::map<std::string, int> reached;
};

TEST(WriterFailures, AnEditStaysOwedThroughEveryFailureUntilItsFileHoldsIt) {
  FailingWrites w;
  std::atomic<bool> disk_full{true};
  const struct {
    std::string name;
    Act copied;  // during the writer's copy, before the copy is put in place
    Act placed;  // right after the rename
    std::string title;  // the file's and the row's in the end
    bool theirs = false;  // another program's later Album wins over the edit
  } cases[] = {
      {"touched during the copy", [](const fs::path& f, int nth) { if (nth == 1) touch(f); }, {}, "Song"},
      {"its title rewritten in place during the copy",
       [](const fs::path& f, int nth) { if (nth == 1) retitle_in_place(f); }, {}, "Tune"},
      {"touched at every try of a few",
       [](const fs::path& f, int nth) { if (nth <= 5) touch(f); }, {}, "Song"},
      {"a full disk until space is back",
       [&](const fs::path&, int) {
         if (disk_full) throw morvel_core::tagwrite::TagWriteError::io(std::make_error_code(std::errc::no_space_on_device));
       },
       {}, "Song"},
      {"replaced by another file right after the rename", {},
       [](const fs::path& f, int nth) {
         if (nth != 1) return;
         put_over(make_song(f.parent_path() / "elsewhere", f.filename().string(), "Song X"), f);
       },
       "Song X"},
      // The writer's own file, put in place, may hold the edit: found so, it is written, never
      // another program's change.
      {"its folder's flush failing after the rename", {},
       [](const fs::path&, int nth) {
         if (nth == 1) flush_fails();
       },
       "Song"},
      {"copied over by a sync tool right after the rename (the same bytes, a new file)", {},
       [](const fs::path& f, int nth) {
         if (nth != 1) return;
         const auto copy = f.parent_path() / "elsewhere" / f.filename();
         fs::create_directories(copy.parent_path());
         fs::copy_file(f, copy);
         put_over(copy, f);
       },
       "Song"},
      {"another tagger's Album saved after the rename, whose flush then failed", {},
       [](const fs::path& f, int nth) {
         if (nth != 1) return;
         put_over(make_song(f.parent_path() / "elsewhere", f.filename().string(), "Song", "Their Album"), f);
         flush_fails();
       },
       "Song", true},
  };
  const fs::path batch = w.app.dir / "Library" / "20260101";
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    files.push_back(make_song(batch, "c" + std::to_string(i) + ".mp3", "Song"));
    if (cases[i].copied) w.copied[files.back().filename().string()] = cases[i].copied;
    if (cases[i].placed) w.placed[files.back().filename().string()] = cases[i].placed;
  }
  w.scan();
  std::vector<std::string> ids;
  for (const auto& f : files) ids.push_back(w.id_of(f));
  for (const auto& id : ids) w.edit(id);

  // While the disk is full the write stays owed and the track shows why; a touch and a scan
  // meanwhile keep the edit in the row.
  const std::size_t full = 3;
  ASSERT_TRUE(morvel_test::eventually([&] { return !w.detail(ids[full])["tag_error"].is_null(); }, 30s, 20ms));
  EXPECT_EQ(w.detail(ids[full])["tag_error"], "No space left on device (os error 28)");
  EXPECT_TRUE(w.owed(ids[full]));
  touch(files[full]);
  w.scan();
  EXPECT_EQ(w.detail(ids[full])["track"]["genre_code"], "DNB.LIQ");
  EXPECT_EQ(morvel_test::album_of(files[full]), "Old Album");
  disk_full = false;

  const auto genre_of = [&](std::size_t i) { return cases[i].theirs ? json(nullptr) : json("DNB.LIQ"); };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(morvel_test::eventually([&] { return !w.owed(ids[i]); }, 30s, 20ms));
    if (c.theirs) {
      EXPECT_EQ(morvel_test::album_of(files[i]), "Their Album");
      const auto d = w.detail(ids[i]);
      EXPECT_EQ(d["track"]["genre_code"], genre_of(i)) << d.dump();
      EXPECT_EQ(d["tag_error"], files[i].string() + " changed since it was last read; it was left as it is")
          << d.dump();
      continue;
    }
    EXPECT_EQ(morvel_test::album_of(files[i]), k_edited);
    EXPECT_EQ(morvel_core::tagwrite::read_written(files[i]).album, k_edited);
    const auto d = w.detail(ids[i]);
    EXPECT_EQ(d["track"]["genre_code"], "DNB.LIQ") << d.dump();
    EXPECT_EQ(d["track"]["energy"], 4) << d.dump();
    EXPECT_EQ(d["track"]["title"], c.title) << d.dump();
    EXPECT_TRUE(d["tag_error"].is_null()) << d.dump();
  }
  // A scan after it all finds each file as the writer left it: the rows keep what it holds.
  for (const auto& f : files) touch(f);
  w.scan();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto d = w.detail(ids[i]);
    EXPECT_EQ(d["track"]["genre_code"], genre_of(i)) << d.dump();
    EXPECT_EQ(d["track"]["title"], cases[i].title) << d.dump();
  }
}

// A file the writer can't take as it stands (not audio just now, a symbolic link in its place):
// the edit stays owed, the track says what is wrong, and the file is written once it is back.
TEST(WriterFailures, AnEditWaitsForAFileItCantTakeNowAndIsWrittenOnceItIsBack) {
  FailingWrites w;
  const fs::path batch = w.app.dir / "Library" / "20260102";
  const fs::path aside = w.app.dir / "aside";
  fs::create_directories(aside);
  const struct {
    std::string name;
    std::function<void(const fs::path&)> away;  // before the edit; a scan reads it so
    std::function<void(const fs::path&)> back;
    std::string shown;  // the track's tag_error meanwhile (empty: any)
  } cases[] = {
      {"overwritten with other bytes (a sync tool's partial copy)",
       [&](const fs::path& f) {
         fs::copy_file(f, aside / f.filename());
         fs::last_write_time(aside / f.filename(), fs::last_write_time(f));
         std::ofstream(f, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
         fs::last_write_time(f, fs::last_write_time(aside / f.filename()) + 10min);
       },
       [&](const fs::path& f) {  // the original, as it was
         fs::copy_file(aside / f.filename(), f, fs::copy_options::overwrite_existing);
         fs::last_write_time(f, fs::last_write_time(aside / f.filename()));
       },
       ""},
      {"a symbolic link in its place",
       [&](const fs::path& f) {
         fs::rename(f, aside / f.filename());
         fs::create_symlink(aside / f.filename(), f);
       },
       [&](const fs::path& f) {
         fs::remove(f);
         fs::rename(aside / f.filename(), f);
       },
       "is a symbolic link; tags are only written into the file itself"},
  };
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) files.push_back(make_song(batch, "w" + std::to_string(i) + ".mp3", "Song"));
  w.scan();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ids.push_back(w.id_of(files[i]));
    cases[i].away(files[i]);
  }
  w.scan();
  for (const auto& id : ids) w.edit(id);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(morvel_test::eventually([&] { return !w.detail(ids[i])["tag_error"].is_null(); }, 30s, 20ms));
    const auto shown = w.detail(ids[i])["tag_error"].get<std::string>();
    if (!cases[i].shown.empty()) {
      EXPECT_EQ(shown, files[i].string() + " " + cases[i].shown);
    }
    EXPECT_TRUE(w.owed(ids[i]));
  }
  // A scan meanwhile keeps the edit in the row.
  w.scan();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(w.detail(ids[i])["track"]["genre_code"], "DNB.LIQ") << cases[i].name;
    cases[i].back(files[i]);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(morvel_test::eventually([&] { return !w.owed(ids[i]); }, 30s, 20ms));
    EXPECT_EQ(morvel_core::tagwrite::read_written(files[i]).album, k_edited);
    const auto d = w.detail(ids[i]);
    EXPECT_EQ(d["track"]["genre_code"], "DNB.LIQ") << d.dump();
    EXPECT_EQ(d["track"]["state"], "ok") << d.dump();
    EXPECT_TRUE(d["tag_error"].is_null()) << d.dump();
  }
}

// The audio of an MP3: what follows its ID3v2 tag.
std::string audio_of(const std::string& mp3) {
  if (mp3.size() < 10 || mp3.compare(0, 3, "ID3") != 0) return mp3;
  const auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(mp3[i]) & 0x7f); };
  return mp3.substr(10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9)));
}

// Another program rewrites the file in place while its edit is owed (a copy onto it, an rsync
// --inplace, a slow network copy: truncated, then 16 KB at a time): the writer never copies the
// half-written file, so the rest of the copy never goes into a file it has replaced. It waits until
// the file has stopped changing, then writes it: the audio is whole.
TEST(WriterFailures, AFileRewrittenInPlaceWhileItsEditIsOwedIsWrittenWholeOnceItSettles) {
  FailingWrites w;
  const auto file = make_song(w.app.dir / "Library" / "20260103", "slow.mp3", "Song", "Old Album", 6);
  const std::string source = morvel_test::read_file(file);
  ASSERT_GT(source.size(), 5u * 16384);
  w.scan();
  const auto id = w.id_of(file);
  std::thread copier([&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (std::size_t at = 0; at < source.size(); at += 16384) {
      const auto n = std::min<std::size_t>(16384, source.size() - at);
      EXPECT_EQ(::pwrite(fd, source.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
      std::this_thread::sleep_for(400ms);  // the other program's pace
    }
    ::close(fd);
  });
  ASSERT_TRUE(morvel_test::eventually([&] { return fs::file_size(file) < source.size(); }, 10s, 1ms));
  w.edit(id);
  copier.join();
  EXPECT_TRUE(morvel_test::eventually([&] { return !w.owed(id); }, 30s, 20ms));
  const std::string now = morvel_test::read_file(file);
  EXPECT_EQ(audio_of(now), audio_of(source)) << now.size() << " bytes of " << source.size();
  EXPECT_EQ(morvel_core::tagwrite::read_written(file).album, k_edited);
  const auto d = w.detail(id);
  EXPECT_EQ(d["track"]["size"], now.size()) << d.dump();
  EXPECT_TRUE(d["tag_error"].is_null()) << d.dump();
}

// The folder's flush fails after the writer put the edit in place; a second edit comes right after
// the rename. The file holds a write of ours not yet recorded: no conflict, and the second edit is
// written.
TEST(WriterFailures, ASecondEditAfterAWriteWhoseFolderFlushFailedIsWritten) {
  FailingWrites w;
  const auto file = make_song(w.app.dir / "Library" / "20260104", "twice.mp3", "Song");
  w.scan();
  const auto id = w.id_of(file);
  w.placed[file.filename().string()] = [&](const fs::path&, int nth) {
    if (nth != 1) return;
    w.edit(id, json{{"genre_code", "HSE"}, {"energy", 3}});
    flush_fails();
  };
  w.edit(id);
  EXPECT_TRUE(morvel_test::eventually([&] { return !w.owed(id); }, 30s, 20ms));
  const auto album = morvel_core::tagwrite::read_written(file).album.value_or("");
  EXPECT_NE(album.find("HSE E3"), std::string::npos) << album;
  const auto d = w.detail(id);
  EXPECT_EQ(d["track"]["genre_code"], "HSE") << d.dump();
  EXPECT_EQ(d["track"]["energy"], 3) << d.dump();
  EXPECT_TRUE(d["tag_error"].is_null()) << d.dump();
}

}  // namespace
