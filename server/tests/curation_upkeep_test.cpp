// What a day of use leaves behind, through the real `morvel serve`: the release covers copied for
// kept tracks go when the keep is undone or the track disposed of (and at start, those of tracks
// no longer kept), and the records of finished work are pruned while what an undo reads stays.

#include <gtest/gtest.h>

#include <thread>

#include "morvel_core/ids.hpp"
#include "support/curation_world.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using morvel_test::CurationWorld;

using morvel_test::eventually;

std::int64_t count_rows(CurationWorld& w, const std::string& where) {
  return std::stoll(w.value("SELECT CAST(count(*) AS TEXT) FROM " + where + " AND ?1 = ?1", "x").value_or("0"));
}

TEST(CurationUpkeep, ArtCopiesGoWithTheKeepAndOrphansAtStart) {
  CurationWorld w("copy", 1);
  for (const auto* name : {"Rel/01.mp3", "Rel/02.mp3", "Rel/03.mp3", "loose.mp3", "other.mp3"}) w.tone(name);
  w.dir.write("Inbox/Rel/cover.jpg", "\xff\xd8\xff" + std::string(500, 'j'));
  w.scan();
  const auto ids = w.ids();
  const fs::path art = w.dir / "data/art";
  const auto copy_of = [&](const std::string& rel) { return art / (ids.at(rel) + ".jpg"); };

  // Left by earlier runs: copies of tracks that aren't kept, beside files that aren't copies of
  // ours (wrong name, other extension, upper case, a folder, a link), which stay whatever happens.
  const std::string stranger = morvel_core::ids::new_id();
  std::string upper = stranger;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Planted {
    std::string name;
    bool stays;
  };
  const std::vector<Planted> planted = {
      {ids.at("Inbox/loose.mp3") + ".jpg", false},  // an Inbox track's stale copy
      {stranger + ".png", false},                   // a track the database no longer knows
      {stranger + ".jpeg", false},
      {"notes.jpg", true},
      {stranger + ".gif", true},
      {stranger + ".jpg.bak", true},
      {upper + ".jpg", true},
      {"." + stranger + ".jpg", true},
  };
  for (const auto& p : planted) w.dir.write("data/art/" + p.name, "x");
  fs::create_directories(art / (morvel_core::ids::new_id() + ".png"));
  w.dir.write("outside.jpg", "keep me");
  const std::string link = morvel_core::ids::new_id() + ".jpg";
  fs::create_symlink(w.dir / "outside.jpg", art / link);

  w.serve();
  for (const auto& p : planted) EXPECT_EQ(fs::exists(art / p.name), p.stays) << p.name;
  EXPECT_TRUE(fs::is_symlink(art / link));
  EXPECT_EQ(morvel_test::read_file(w.dir / "outside.jpg"), "keep me");

  // A keep copies the cover for each track; its undo takes the copies away.
  const json rel = {ids.at("Inbox/Rel/01.mp3"), ids.at("Inbox/Rel/02.mp3"), ids.at("Inbox/Rel/03.mp3")};
  auto kept = w.post_json("/api/inbox/keep", {{"ids", rel}, {"batch", "20261019"}});
  ASSERT_EQ(kept["kept"].size(), 3u) << kept;
  for (const auto* r : {"Inbox/Rel/01.mp3", "Inbox/Rel/02.mp3", "Inbox/Rel/03.mp3"}) EXPECT_TRUE(fs::exists(copy_of(r))) << r;
  EXPECT_EQ(w.post_json("/api/inbox/undo-keep", {{"undo_token", kept["undo_token"]}})["restored"], 3);
  for (const auto* r : {"Inbox/Rel/01.mp3", "Inbox/Rel/02.mp3", "Inbox/Rel/03.mp3"}) EXPECT_FALSE(fs::exists(copy_of(r))) << r;

  // Kept again, then one deleted: its copy goes with the file, the others stay.
  kept = w.post_json("/api/inbox/keep", {{"ids", rel}, {"batch", "20261019"}});
  ASSERT_EQ(kept["kept"].size(), 3u) << kept;
  const std::string gone = ids.at("Inbox/Rel/01.mp3");
  w.post_json("/api/tracks/delete", {{"ids", {gone}}}, 202);
  EXPECT_TRUE(eventually([&] { return !w.value("SELECT id FROM tracks WHERE id = ?1", gone).has_value(); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(copy_of("Inbox/Rel/01.mp3")); }));
  EXPECT_TRUE(fs::exists(copy_of("Inbox/Rel/02.mp3")));

  // A discarded Inbox track loses a stale copy too.
  w.dir.write("data/art/" + ids.at("Inbox/other.mp3") + ".png", "x");
  w.post_json("/api/inbox/discard", {{"ids", {ids.at("Inbox/other.mp3")}}});
  EXPECT_TRUE(eventually([&] { return !fs::exists(art / (ids.at("Inbox/other.mp3") + ".png")); }));

  // A restart keeps the copies of kept tracks.
  w.stop();
  w.serve();
  EXPECT_TRUE(fs::exists(copy_of("Inbox/Rel/02.mp3")));
  EXPECT_TRUE(fs::exists(copy_of("Inbox/Rel/03.mp3")));
}

TEST(CurationUpkeep, StartPrunesFinishedRecordsAndKeepsWhatAnUndoNeeds) {
  CurationWorld w("copy", 1);
  w.tone("Rel/01.mp3");
  w.tone("Rel/02.mp3");
  w.scan();
  const auto ids = w.ids();
  const std::string a = ids.at("Inbox/Rel/01.mp3");
  const std::string b = ids.at("Inbox/Rel/02.mp3");

  // A day ago: an undone keep, a failed one, written and failed tag writes, and one noted but never
  // recorded.
  w.sql("INSERT INTO transfers (id, track_id, from_path, to_path, mode, status, undo_token, created_at, finished_at) "
        "VALUES ('old-undone', '" + a + "', '/in/a', '/lib/a', 'copy', 'undone', 'old', 1000, 1000), "
        "('old-failed', '" + b + "', '/in/b', '/lib/b', 'copy', 'failed', 'old', 1000, 1000)");
  w.sql("INSERT INTO tag_writes (track_id, requested_at, written_at, error) VALUES "
        "('" + a + "', 1000, 1000, NULL), ('" + a + "', 1000, NULL, 'disk full'), ('gone', 1000, NULL, NULL)");
  w.serve();
  EXPECT_TRUE(eventually([&] { return count_rows(w, "transfers WHERE undo_token = 'old'") == 0; }));
  // The write cut off by a stop (neither written nor failed) is closed at the start and pruned
  // with the others.
  EXPECT_TRUE(eventually([&] { return count_rows(w, "tag_writes WHERE requested_at = 1000") == 0; }));
  EXPECT_EQ(count_rows(w, "tag_writes WHERE track_id = 'gone'"), 0);

  // Today's keep stays undoable across a restart and its undo.
  const auto kept = w.post_json("/api/inbox/keep", {{"ids", {a, b}}, {"batch", "20261019"}});
  ASSERT_EQ(kept["kept"].size(), 2u) << kept;
  w.stop();
  w.serve();
  EXPECT_EQ(count_rows(w, "transfers WHERE status = 'done'"), 2);
  EXPECT_EQ(w.post_json("/api/inbox/undo-keep", {{"undo_token", kept["undo_token"]}})["restored"], 2);
  EXPECT_EQ(count_rows(w, "transfers WHERE status = 'undone'"), 2);
}

}  // namespace
