// A taxonomy edit and its database change saved as one: a process killed at any step of the save
// leaves taxonomy.toml and the database agreeing once the next start has completed the save.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "morvel_core/db.hpp"
#include "morvel_core/taxonomy/error.hpp"
#include "morvel_core/taxonomy/saved_edit.hpp"
#include "support/temp_dir.hpp"

namespace taxonomy_saved_edit_test {

namespace db = morvel_core::db;
namespace fs = std::filesystem;
using morvel_core::taxonomy::SaveStep;

// The two texts differ in the comment and the tag, so a file that was only partly replaced matches
// neither.
constexpr std::string_view k_old = "# old\n[[label]]\ntag = \"dub\"\nname = \"Dub\"\n";
constexpr std::string_view k_new = "# new\n[[label]]\ntag = \"dubby\"\nname = \"Dub\"\n";

// A folder with taxonomy.toml and a database that agree on the tag "dub" at the start.
struct World {
  World() {
    dir.write("taxonomy.toml", k_old);
    auto c = connect();
    c.exec("CREATE TABLE moved (tag TEXT)");
    c.exec("INSERT INTO moved VALUES ('dub')");
  }
  // Opens a new connection at each call. The constructor's is closed when it returns, so a forked
  // child inherits none, and tag() sees only what was committed.
  db::Connection connect() const { return db::Connection::open_file((dir / "morvel.db").string()); }
  fs::path file() const { return dir / "taxonomy.toml"; }
  std::string text() const { return morvel_test::read_file(file()); }
  std::string tag() {
    auto c = connect();
    auto st = c.prepare("SELECT tag FROM moved");
    st.step();
    return st.row().get<std::string>(0);
  }
  // Saves k_new together with the change of the tag. With `stop` set, the process dies when the
  // save reports that step.
  bool save(db::Connection& c, std::optional<SaveStep> stop = {}) {
    return morvel_core::taxonomy::save_with_database(
        c, file(), std::string(k_old), k_new, [&] { c.exec("UPDATE moved SET tag = 'dubby'"); },
        [&](SaveStep s) {
          // SIGKILL can't be caught: no destructor runs and nothing is rolled back or tidied by
          // the process itself, as in a real crash.
          if (stop && s == *stop) ::raise(SIGKILL);
        });
  }
  morvel_test::TempDir dir;
};

TEST(TaxonomySavedEdit, AKillAtEachStepIsCompletedOrUndoneAtTheNextStart) {
  const struct {
    std::optional<SaveStep> kill_at;
    // Whether the new text and the new tag are in place after the next start. The commit decides:
    // killed before it, both are old; after it, both are new.
    bool edit_holds;
    // Whether the next start finds a record to complete. It is committed with the change, so a
    // kill at `changed` leaves none, while one at `written` does, although the file is already
    // new.
    bool record_left;
  } cases[] = {
      {SaveStep::changed, false, false},
      {SaveStep::committed, true, true},
      {SaveStep::written, true, true},
      {std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    World w;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto conn = w.connect();
      w.save(conn, c.kill_at);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const int step = c.kill_at ? static_cast<int>(*c.kill_at) : -1;
    // A signal must have ended the child exactly when the case asks for it. This catches a step
    // that was never reported. In the messages -1 stands for the case without a kill.
    EXPECT_EQ(c.kill_at.has_value(), WIFSIGNALED(status)) << step;

    // The next start.
    auto conn = w.connect();
    EXPECT_EQ(morvel_core::taxonomy::complete_interrupted_save(conn), c.record_left) << step;
    EXPECT_EQ(w.text(), c.edit_holds ? k_new : k_old) << step;
    EXPECT_EQ(w.tag(), c.edit_holds ? "dubby" : "dub") << step;
    // A completed save must not be repeated, or it could undo what the user does later.
    EXPECT_FALSE(morvel_core::taxonomy::complete_interrupted_save(conn)) << "the record is gone: " << step;
  }
}

TEST(TaxonomySavedEdit, AFileThatCantBeWrittenAfterTheCommitIsWrittenLater) {
  // The folder with something in it can't be opened as a file or replaced by one, so the temporary
  // file can't be written.
  World w;
  // A folder where the temporary file goes: the write fails after the commit.
  fs::create_directories(fs::path(w.file()).concat(".morvel-tmp") / "x");
  auto conn = w.connect();
  // False and no exception: the change is committed and only the file is behind, as the next two
  // checks show.
  EXPECT_FALSE(w.save(conn));
  EXPECT_EQ(w.tag(), "dubby");
  EXPECT_EQ(w.text(), k_old);
  // While the obstacle is there, completing fails too, but it keeps the record, so the later
  // attempt still has the text to write.
  EXPECT_THROW(morvel_core::taxonomy::complete_interrupted_save(conn), morvel_core::taxonomy::TaxonomyError);
  fs::remove_all(fs::path(w.file()).concat(".morvel-tmp"));
  EXPECT_TRUE(morvel_core::taxonomy::complete_interrupted_save(conn));
  EXPECT_EQ(w.text(), k_new);
}

TEST(TaxonomySavedEdit, AHandEditMadeSinceIsLeftAlone) {
  World w;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto conn = w.connect();
    // Killed after the commit and before the file is written, so a record is waiting when the user
    // edits the file.
    w.save(conn, SaveStep::committed);
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  w.dir.write("taxonomy.toml", "# the user's own\n");
  auto conn = w.connect();
  // The file is neither the old nor the new text, so nothing is written over it. True says that a
  // record was found and is now settled.
  EXPECT_TRUE(morvel_core::taxonomy::complete_interrupted_save(conn));
  EXPECT_EQ(w.text(), "# the user's own\n");
}

TEST(TaxonomySavedEdit, AFailedChangeLeavesBothAsTheyWere) {
  World w;
  auto conn = w.connect();
  EXPECT_THROW(morvel_core::taxonomy::save_with_database(conn, w.file(), std::string(k_old), k_new,
                                                         [&] {
                                                           // Succeeds within the save, so the test shows that
                                                           // the failure of the next statement, on a table that
                                                           // doesn't exist, takes this one back as well.
                                                           conn.exec("UPDATE moved SET tag = 'dubby'");
                                                           conn.exec("UPDATE nowhere SET x = 1");
                                                         }),
               db::DbError);
  EXPECT_EQ(w.text(), k_old);
  EXPECT_EQ(w.tag(), "dub");
  // No record may stay behind, or the next start would write the new file for a change that never
  // happened.
  EXPECT_FALSE(morvel_core::taxonomy::complete_interrupted_save(conn));
}

}  // namespace taxonomy_saved_edit_test
