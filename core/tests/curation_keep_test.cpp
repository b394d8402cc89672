// Planning and recording keeps: per-track refusals, destinations and collisions, reservations
// between concurrent keeps, and the library row a keep leaves.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "morvel_core/curation.hpp"
#include "support/curation_fixture.hpp"

namespace fs = std::filesystem;
namespace curation = morvel_core::curation;
namespace db = morvel_core::db;
using curation::ItemError;
using morvel_test::add_track;
using morvel_test::column_or_null;
using morvel_test::CurationWorld;
using morvel_test::sql;

namespace {

// The base is built first, so its folders exist by the time the database is opened inside them.
// Destruction runs the other way round, which closes the connection before the base goes.
struct KeepWorld : CurationWorld {
  db::Connection conn = db::open((dir / "morvel.db").string());
  fs::path batch = library / "20261019";
};

// Keeps the order of the plan, so comparing the result also checks that keeps are planned in
// request order.
std::vector<fs::path> destinations(const curation::KeepPlan& plan) {
  std::vector<fs::path> out;
  for (const auto& p : plan.planned) out.push_back(p.to);
  return out;
}

const auto& taxonomy() {
  // Built on first use and held for the rest of the run, so the returned reference stays valid for
  // every test that uses it.
  static const auto t = morvel_core::taxonomy::Taxonomy::build("", "taxonomy.toml");
  return *t;
}

}  // namespace

TEST(KeepPlan, RefusesTracksThatCannotBeKeptInRequestOrder) {
  KeepWorld w;
  const auto ok = add_track(w.conn, w, w.inbox / "Rel" / "ok.mp3");
  const auto kept = add_track(w.conn, w, w.library / "x.mp3");
  const auto missing = add_track(w.conn, w, w.inbox / "gone.mp3");
  const auto pending = add_track(w.conn, w, w.inbox / "pending.mp3");
  const auto unreadable = add_track(w.conn, w, w.inbox / "bad.mp3");
  // Its row claims the inbox role and folder while its path lies elsewhere. The refusal must come
  // from the path, not from what the row says.
  const auto outside = add_track(w.conn, w, w.dir / "Elsewhere" / "o.mp3", "x", [](db::ScannedFile& f) {
    f.role = "inbox";
    f.folder = "In";
  });
  sql(w.conn, "UPDATE tracks SET state = 'missing' WHERE id = ?1", {missing});
  sql(w.conn, "UPDATE tracks SET state = 'pending_delete' WHERE id = ?1", {pending});
  // Unlike the two states above, an unreadable one doesn't stop a keep: bad.mp3 is expected among
  // the planned files.
  sql(w.conn, "UPDATE tracks SET state = 'unreadable' WHERE id = ?1", {unreadable});

  const auto plan = curation::plan_keep(w.conn, w.config(), {"nope", kept, missing, ok, pending, outside, unreadable},
                                        "20261019");

  // Folders below the inbox are dropped by default, so Rel/ok.mp3 lands directly in the batch
  // folder.
  EXPECT_EQ(destinations(plan), (std::vector<fs::path>{w.batch / "ok.mp3", w.batch / "bad.mp3"}));
  EXPECT_EQ(plan.failed, (std::vector<ItemError>{{"nope", "track not found"},
                                                 {kept, "already in the library"},
                                                 {missing, "the file isn't available"},
                                                 {pending, "the file isn't available"},
                                                 {outside, "the file isn't inside an inbox folder"}}));
}

TEST(KeepPlan, ABatchMustBeOnePlainFolderNameOfTheFormat) {
  KeepWorld w;
  const auto a = add_track(w.conn, w, w.inbox / "a.mp3");
  for (const char* batch : {"2026-10-19", "../20261019", ".20261019", ""}) {
    // "x" is no known track, yet it gets the batch error instead of "track not found": a bad batch
    // name refuses the whole request before any track is looked at.
    const auto plan = curation::plan_keep(w.conn, w.config(), {a, "x"}, batch);
    EXPECT_TRUE(plan.planned.empty()) << batch;
    EXPECT_EQ(plan.failed, (std::vector<ItemError>{{a, "that isn't a batch folder name"},
                                                   {"x", "that isn't a batch folder name"}}))
        << batch;
  }
}

TEST(KeepPlan, CollisionsGetANumberOrAreRefused) {
  KeepWorld w;
  const auto a = add_track(w.conn, w, w.inbox / "A" / "Name.mp3");
  const auto b = add_track(w.conn, w, w.inbox / "B" / "Name.mp3");
  const auto c = add_track(w.conn, w, w.inbox / "C" / "Name.mp3");
  const auto d = add_track(w.conn, w, w.inbox / "D" / "Other.mp3");
  // On disk, and held only by a track row.
  w.dir.write("Library/20261019/Other.mp3", "there");
  // The row has no file behind it, so a check of the disk alone would hand out "Name (3).mp3".
  add_track(w.conn, w, w.batch / "Name (3).mp3", std::nullopt);

  {
    const auto suffix = curation::plan_keep(w.conn, w.config(), {a, b, c, d}, "20261019");
    // Name.mp3 goes to the first track and "(2)" to the second. For the third, "(2)" is claimed by
    // this same plan and "(3)" by the row, so it gets "(4)". Other.mp3 is on disk and becomes
    // "Other (2).mp3".
    EXPECT_EQ(destinations(suffix), (std::vector<fs::path>{w.batch / "Name.mp3", w.batch / "Name (2).mp3",
                                                           w.batch / "Name (4).mp3", w.batch / "Other (2).mp3"}));
    EXPECT_TRUE(suffix.failed.empty());
  }

  // The plan above has gone out of scope and released its names. Had it still been alive, the
  // first track would find Name.mp3 held and be refused here too.
  const auto skip = curation::plan_keep(w.conn, w.config("on_collision = \"skip\"\n"), {a, b, d}, "20261019");
  EXPECT_EQ(destinations(skip), std::vector<fs::path>{w.batch / "Name.mp3"});
  // The second track is refused although nothing named Name.mp3 is on disk yet: the claim made by
  // the first track in the same request is enough.
  EXPECT_EQ(skip.failed, (std::vector<ItemError>{{b, "a file with that name is already in the batch"},
                                                 {d, "a file with that name is already in the batch"}}));
}

TEST(KeepPlan, EveryRowHoldsItsNameMissingOnesIncluded) {
  KeepWorld w;
  const auto a = add_track(w.conn, w, w.inbox / "A" / "Name.mp3");
  const auto b = add_track(w.conn, w, w.inbox / "B" / "Other.mp3");
  // Tracks whose files are away (a drive not mounted, a folder renamed): nothing on disk, and their
  // files may come back to these paths.
  add_track(w.conn, w, w.batch / "Name.mp3", std::nullopt, [](db::ScannedFile& f) { f.state = "unreadable"; });
  add_track(w.conn, w, w.batch / "Other.mp3", std::nullopt, [](db::ScannedFile& f) { f.state = "missing"; });
  // Neither name has a file on disk, so the numbers can come only from the rows, whatever state
  // those are in.
  EXPECT_EQ(destinations(curation::plan_keep(w.conn, w.config(), {a, b}, "20261019")),
            (std::vector<fs::path>{w.batch / "Name (2).mp3", w.batch / "Other (2).mp3"}));
}

TEST(KeepPlan, ConcurrentKeepsNeverPlanOneDestination) {
  KeepWorld w;
  const auto a = add_track(w.conn, w, w.inbox / "A" / "Name.mp3");
  const auto b = add_track(w.conn, w, w.inbox / "B" / "Name.mp3");
  const auto config = w.config();
  // Held in an optional so that the test can end the plan's life at a chosen moment. A plan
  // reserves its destinations for as long as it lives, even though no file has been written.
  std::optional<curation::KeepPlan> first = curation::plan_keep(w.conn, config, {a}, "20261019");
  // A second request while the first is still under way.
  const auto second = curation::plan_keep(w.conn, config, {b}, "20261019");
  EXPECT_EQ(destinations(second), std::vector<fs::path>{w.batch / "Name (2).mp3"});
  // Both earlier plans are alive here. The refusal comes from the first one, which holds Name.mp3.
  const auto skip = curation::plan_keep(w.conn, w.config("on_collision = \"skip\"\n"), {b}, "20261019");
  EXPECT_EQ(skip.failed, (std::vector<ItemError>{{b, "a file with that name is already in the batch"}}));
  // Once the first plan is dropped its name is free again.
  first.reset();
  // `second` still holds "Name (2).mp3", but the plain name has been released, so it is handed out
  // again.
  EXPECT_EQ(destinations(curation::plan_keep(w.conn, config, {b}, "20261019")),
            std::vector<fs::path>{w.batch / "Name.mp3"});
}

TEST(KeepPlan, ANameTheDatabaseCannotVouchForIsNeverTakenAsFree) {
  KeepWorld w;
  const auto a = add_track(w.conn, w, w.inbox / "A" / "Name.mp3");
  const auto config = w.config();
  // Refuses any statement that reads nothing of tracks but the path: the name check, not the
  // reading of whole tracks.
  struct Guard {
    // Set once the current SELECT has read a column other than the path, which marks it as a
    // reading of whole tracks.
    bool wide = false;
  } guard;
  // SQLite asks this callback about each action while it prepares a statement, and a denial makes
  // the prepare fail. A lookup that reads nothing but `path` is denied at its first column. A
  // SELECT that names `id` before `path` sets the flag at `id`, so its later columns pass.
  sqlite3_set_authorizer(
      w.conn.handle(),
      [](void* data, int action, const char*, const char* column, const char*, const char*) {
        auto& g = *static_cast<Guard*>(data);
        // The flag is cleared at each SELECT, so a wide query doesn't open the way for the narrow
        // one after it.
        if (action == SQLITE_SELECT) g.wide = false;
        if (action != SQLITE_READ) return SQLITE_OK;
        if (std::string_view(column) != "path") g.wide = true;
        return g.wide ? SQLITE_OK : SQLITE_DENY;
      },
      &guard);
  for (const char* mode : {"suffix", "skip"}) {
    const auto plan = curation::plan_keep(w.conn, w.config(std::string("on_collision = \"") + mode + "\"\n"), {a},
                                          "20261019");
    // A failed lookup must count as "unknown", not as "free". Otherwise the keep would go ahead
    // towards a path that another track may hold, in either collision mode.
    EXPECT_TRUE(plan.planned.empty()) << mode;
    ASSERT_EQ(plan.failed.size(), 1u) << mode;
    // Finding the prefix at position 0 tests how the message starts. The rest is the database's
    // own wording and is left unchecked.
    EXPECT_EQ(plan.failed[0].error.rfind("can't tell whether " + (w.batch / "Name.mp3").string() + " is free: ", 0), 0u)
        << plan.failed[0].error;
  }
  // The callback points at a local object, so it is taken off before that object goes out of scope
  // and while the connection is still open.
  sqlite3_set_authorizer(w.conn.handle(), nullptr, nullptr);
}

TEST(KeepPlan, RenameTemplateAndFlattenShapeTheDestination) {
  KeepWorld w;
  const auto titled = add_track(w.conn, w, w.inbox / "Rel" / "CD1" / "01.mp3", "x", [](db::ScannedFile& f) {
    f.artist = "Ana";
    f.title = "Up/Down";
  });
  const auto untitled = add_track(w.conn, w, w.inbox / "Rel" / "02.mp3", "x", [](db::ScannedFile& f) {
    f.artist = "Ana";
  });
  const auto dots = add_track(w.conn, w, w.inbox / "03.mp3", "x", [](db::ScannedFile& f) {
    f.artist = "Ana";
    f.title = "..";
  });
  // The slash in "Up/Down" becomes a dash, so a title can't add a folder level. The second track
  // has no title to fill the template and keeps its own name, 02.mp3. With flatten off both stay
  // below their release folders.
  const auto plan = curation::plan_keep(w.conn, w.config("rename_template = \"{artist} - {title}\"\nflatten = false\n"),
                                        {titled, untitled}, "20261019");
  EXPECT_EQ(destinations(plan), (std::vector<fs::path>{w.batch / "Rel" / "CD1" / "Ana - Up-Down.mp3",
                                                       w.batch / "Rel" / "02.mp3"}));
  // A title of ".." leaves no name: the file keeps its own rather than naming the batch folder.
  const auto dotted = curation::plan_keep(w.conn, w.config("rename_template = \"{title}\"\n"), {dots}, "20261019");
  EXPECT_EQ(destinations(dotted), std::vector<fs::path>{w.batch / "03.mp3"});

  // A template without placeholders gives every track the same name. Flattening is back on, so
  // both meet in the batch folder and the second one gets a number.
  const auto same = curation::plan_keep(w.conn, w.config("rename_template = \"Kept\"\n"), {titled, untitled}, "20261019");
  EXPECT_EQ(destinations(same), (std::vector<fs::path>{w.batch / "Kept.mp3", w.batch / "Kept (2).mp3"}));

  // A stored path that climbs out of its folder never leads out of the batch folder.
  const auto climbing = add_track(w.conn, w, w.inbox / "Rel" / ".." / ".." / "x.mp3", std::nullopt);
  const auto out = curation::plan_keep(w.conn, w.config("flatten = false\n"), {climbing}, "20261019");
  EXPECT_EQ(out.failed, (std::vector<ItemError>{{climbing, "the file isn't inside an inbox folder"}}));
}

TEST(KeepPlan, TheLongestNamesStillKeepWithANumberAdded) {
  KeepWorld w;
  // 300 characters plus the extension exceed the 255 bytes that common file systems allow for a
  // name, so the title has to be cut. For the second track the cut must also leave room for "
  // (2)": with the 8 bytes of " (2).mp3", at most 247 letters fit.
  const std::string title(300, 'y');
  const auto edit = [&](db::ScannedFile& f) { f.title = title; };
  const auto a = add_track(w.conn, w, w.inbox / "a.mp3", "first", edit);
  const auto b = add_track(w.conn, w, w.inbox / "b.mp3", "second", edit);
  const auto config = w.config("rename_template = \"{title}\"\n");
  const auto plan = curation::plan_keep(w.conn, config, {a, b}, "20261019");
  ASSERT_EQ(plan.planned.size(), 2u);
  // The real file system is used so that it judges the names itself, including any temporary name
  // the keep needs on the way.
  morvel_core::transfer::RealFs real;
  for (const auto& p : plan.planned) {
    EXPECT_LE(p.to.filename().native().size(), 255u);
    const auto done = curation::perform_keep(real, config, p);
    EXPECT_TRUE(done.ok()) << done.error;
  }
  // Both titles are cut to the same text, so the content shows that the second file went to its
  // own name and didn't end up as the first.
  EXPECT_EQ(morvel_test::read_file(plan.planned[1].to), "second");
  EXPECT_NE(plan.planned[1].to.filename().native().find(" (2).mp3"), std::string::npos);
}

TEST(KeepApply, TheTrackBecomesALibraryTrackWithATransferRecord) {
  KeepWorld w;
  const auto id = add_track(w.conn, w, w.inbox / "Rel" / "CD1" / "01.mp3", "x",
                            [](db::ScannedFile& f) { f.state = "unreadable"; });
  // This row holds the plain name without a file, which is why the keep is planned as "01
  // (2).mp3".
  add_track(w.conn, w, w.batch / "Rel" / "CD1" / "01.mp3", std::nullopt);
  const auto config = w.config("flatten = false\ntransfer = \"move\"\n");
  auto plan = curation::plan_keep(w.conn, config, {id}, "20261019");
  ASSERT_EQ(plan.planned.size(), 1u);
  const auto& keep = plan.planned[0];
  EXPECT_EQ(keep.to, w.batch / "Rel" / "CD1" / "01 (2).mp3");

  morvel_core::transfer::RealFs real;
  const auto done = curation::perform_keep(real, config, keep);
  ASSERT_TRUE(done.ok()) << done.error;
  // The folder reported is the one directly around the file, not the batch folder above it.
  EXPECT_EQ(done.created_dir, w.batch / "Rel" / "CD1");
  // A scan that saw the kept file before the keep was recorded.
  const auto scanned = add_track(w.conn, w, keep.to, std::nullopt);
  // Comes after the file step, since it records the file at its new path and takes the folder that
  // perform_keep reports. The 5000 is the time of the keep and turns up below as kept_at,
  // created_at and finished_at.
  curation::apply_keep(w.conn, config, taxonomy(), keep, "20261019", "token-1", done.created_dir, 5000);

  const auto track = db::get_track(w.conn, id);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->path, keep.to.string());
  EXPECT_EQ(track->folder, "Lib");
  EXPECT_EQ(track->role, "library");
  EXPECT_EQ(track->batch, "20261019");
  EXPECT_EQ(track->release_dir, std::nullopt);
  EXPECT_EQ(track->kept_at, 5000);
  // Keeping moves the file but says nothing about its content, so an unreadable track stays
  // unreadable.
  EXPECT_EQ(track->state, "unreadable");
  // Stored relative to the library folder, with the number that the collision added.
  EXPECT_EQ(column_or_null(w.conn, id, "rel_path"), "20261019/Rel/CD1/01 (2).mp3");
  EXPECT_EQ(column_or_null(w.conn, id, "source_path"), (w.inbox / "Rel" / "CD1" / "01.mp3").string());
  EXPECT_FALSE(db::get_track(w.conn, scanned).has_value()) << "a bare row made of the kept file goes";

  auto st = w.conn.prepare(
      "SELECT track_id, from_path, to_path, mode, status, undo_token, created_dir, created_at, finished_at, error "
      "FROM transfers");
  // The columns are read by position, so the indexes below follow the order of the SELECT list.
  ASSERT_TRUE(st.step());
  const auto row = st.row();
  EXPECT_EQ(row.get<std::string>(0), id);
  EXPECT_EQ(row.get<std::string>(1), (w.inbox / "Rel" / "CD1" / "01.mp3").string());
  EXPECT_EQ(row.get<std::string>(2), keep.to.string());
  EXPECT_EQ(row.get<std::string>(3), "move");
  EXPECT_EQ(row.get<std::string>(4), "done");
  EXPECT_EQ(row.get<std::string>(5), "token-1");
  EXPECT_EQ(row.get<std::string>(6), (w.batch / "Rel" / "CD1").string());
  EXPECT_EQ(row.get<std::int64_t>(7), 5000);
  EXPECT_EQ(row.get<std::int64_t>(8), 5000);
  EXPECT_TRUE(row.is_null(9));
}

// A row with anything of the user's never gives its path to a keep: the keep isn't recorded.
TEST(KeepApply, ARowWithTheUsersHistoryNeverGivesWay) {
  // Each pair is a name for the trace and the SET clause that gives the competing row one sign of
  // use. A single sign is enough to protect the row.
  const std::vector<std::pair<std::string, std::string>> histories = {
      {"rated", "rating = 4"},          {"liked", "liked = 1"},
      {"played", "play_count = 3"},     {"tags written", "tags_written_at = 100"},
      {"kept", "kept_at = 100"},        {"Inbox picks", "role = 'inbox', genre_code = 'AFH'"},
  };
  for (const auto& [name, set] : histories) {
    SCOPED_TRACE(name);
    KeepWorld w;
    const auto id = add_track(w.conn, w, w.inbox / "Name.mp3", "new");
    const auto config = w.config("transfer = \"move\"\n");
    auto plan = curation::plan_keep(w.conn, config, {id}, "20261019");
    ASSERT_EQ(plan.planned.size(), 1u);
    const auto& keep = plan.planned[0];
    morvel_core::transfer::RealFs real;
    const auto done = curation::perform_keep(real, config, keep);
    ASSERT_TRUE(done.ok()) << done.error;
    // The row appears after planning and after the file step, so recording is the last point at
    // which the clash can be noticed.
    const auto other = add_track(w.conn, w, keep.to, std::nullopt);
    sql(w.conn, "UPDATE tracks SET " + set + " WHERE id = ?1", {other});
    EXPECT_THROW(curation::apply_keep(w.conn, config, taxonomy(), keep, "20261019", "t", done.created_dir, 5000),
                 curation::NameHeld);
    // The failed recording must change neither row: the competing one survives and the track being
    // kept is still an inbox track.
    EXPECT_TRUE(db::get_track(w.conn, other).has_value());
    EXPECT_EQ(db::get_track(w.conn, id)->role, "inbox");
  }
}

TEST(KeepApply, TheAlbumTagAndInboxPicksDecideGenreEnergyAndLabels) {
  // Sets an album tag and the picks made in the Inbox against each other. The upper fields fill
  // the row before the keep, and the lower ones are what it must hold afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> album;
    std::optional<std::string> picked_code;
    int picked_energy;
    std::string labels;
    // expected
    std::optional<std::string> code;
    // Numbers are compared as text, because column_or_null gives each column back as a string.
    std::optional<std::string> energy;
    std::optional<std::string> original_album;
    std::optional<std::string> foreign_tag;
    std::string to_confirm;
    // Empty means that the labels must come out exactly as they went in, not that they are
    // cleared.
    std::string new_labels;
  };
  // A picked HSE with energy 2 beats the tag's DNB.LIQ and E4 and is marked for confirmation.
  // Energy 5 picked without a genre doesn't replace the tag's E3, but it still sets the mark.
  // HSE.HHP is stored as HSE, and its row's labels are rewritten: "zzz" and the stray spaces go,
  // leaving "vocal rap". Plain HSE leaves "zzz vocal" alone.
  const Case cases[] = {
      {"picked genre wins over a known tag", "09 DNB.LIQ E4 Drum & Bass (Liquid)", "HSE", 2, "", "HSE", "2",
       std::nullopt, std::nullopt, "1", ""},
      {"known tag without picks", "09 DNB.LIQ E4 Drum & Bass (Liquid)", std::nullopt, 0, "", "DNB.LIQ", "4",
       std::nullopt, std::nullopt, "0", ""},
      {"energy picked alone still waits for confirmation", "09 DNB E3 Drum & Bass", std::nullopt, 5, "", "DNB", "3",
       std::nullopt, std::nullopt, "1", ""},
      {"foreign tag", "04 QQQ Something", std::nullopt, 0, "", std::nullopt, "0", std::nullopt, "04 QQQ Something",
       "0", ""},
      {"a release title stays", "Greatest Hits", std::nullopt, 0, "", std::nullopt, "0", "Greatest Hits",
       std::nullopt, "0", ""},
      {"implied labels join in taxonomy order", "03 HSE.HHP E2 House", std::nullopt, 0, "  zzz   vocal rap ", "HSE",
       "2", std::nullopt, std::nullopt, "0", "vocal rap"},
      {"no implied labels: the row's labels stay as they are", "03 HSE E2 House", std::nullopt, 0, "zzz vocal",
       "HSE", "2", std::nullopt, std::nullopt, "0", "zzz vocal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepWorld w;
    const auto id = add_track(w.conn, w, w.inbox / "a.mp3", "x", [&](db::ScannedFile& f) { f.original_album = c.album; });
    // All values are bound as text, hence the cast for the energy.
    sql(w.conn, "UPDATE tracks SET genre_code = ?2, energy = CAST(?3 AS INTEGER), labels = ?4 WHERE id = ?1",
        {id, c.picked_code.value_or(""), std::to_string(c.picked_energy), c.labels});
    // The statement above can write only an empty string for a genre that wasn't picked, so NULL
    // is set separately.
    if (!c.picked_code) sql(w.conn, "UPDATE tracks SET genre_code = NULL WHERE id = ?1", {id});
    const auto config = w.config();
    auto plan = curation::plan_keep(w.conn, config, {id}, "20261019");
    ASSERT_EQ(plan.planned.size(), 1u);
    // No file step runs here: the recording works from the plan and the row, and nullopt says that
    // no folder was created.
    curation::apply_keep(w.conn, config, taxonomy(), plan.planned[0], "20261019", "t", std::nullopt, 1);

    EXPECT_EQ(column_or_null(w.conn, id, "genre_code"), c.code);
    EXPECT_EQ(column_or_null(w.conn, id, "energy"), c.energy);
    EXPECT_EQ(column_or_null(w.conn, id, "original_album"), c.original_album);
    EXPECT_EQ(column_or_null(w.conn, id, "foreign_tag"), c.foreign_tag);
    EXPECT_EQ(column_or_null(w.conn, id, "to_confirm"), c.to_confirm);
    EXPECT_EQ(column_or_null(w.conn, id, "labels"), c.new_labels.empty() ? c.labels : c.new_labels);
  }
}

TEST(KeepTracks, GetTracksAndBatchTracks) {
  KeepWorld w;
  const auto a = add_track(w.conn, w, w.inbox / "a.mp3");
  const auto b = add_track(w.conn, w, w.batch / "b.mp3", std::nullopt, [](db::ScannedFile& f) {
    f.batch = "20261019";
    f.rel_path = "20261019/b.mp3";
  });
  const auto c = add_track(w.conn, w, w.batch / "a.mp3", std::nullopt, [](db::ScannedFile& f) {
    f.batch = "20261019";
    f.rel_path = "20261019/a.mp3";
  });
  const auto loose = add_track(w.conn, w, w.library / "loose.mp3", std::nullopt);
  // Belongs to the batch but its file is away, so the batch listing below must leave it out.
  const auto gone = add_track(w.conn, w, w.batch / "c.mp3", std::nullopt, [](db::ScannedFile& f) {
    f.batch = "20261019";
    f.state = "missing";
  });
  (void)gone;
  const auto ids = [](const std::vector<db::Track>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.id);
    return out;
  };
  // The result follows the request: b appears twice because it was asked for twice, and the
  // unknown id is skipped without an error.
  EXPECT_EQ(ids(curation::get_tracks(w.conn, {b, "none", a, b})), (std::vector<std::string>{b, a, b}));
  // The row for a.mp3 was added after the one for b.mp3 and still comes first, so the listing
  // isn't in insertion order.
  EXPECT_EQ(ids(curation::batch_tracks(w.conn, "20261019")), (std::vector<std::string>{c, b}));
  // An empty batch name selects library tracks that belong to no batch. The inbox track has no
  // batch either, but it isn't listed.
  EXPECT_EQ(ids(curation::batch_tracks(w.conn, "")), std::vector<std::string>{loose});
}
