// The order of the system calls that make each file operation crash-safe, as the file-call recorder
// sees it: data flushed before the rename that puts it in place, the folder flushed after it, a
// source removed only once its copy and the copy's folder are flushed. A kill test cannot see a
// missing flush (the page cache survives the kill); this order can. And writes that fail part way
// (a file size limit) leave the original as it was and no temporary file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "morvel_core/config_edit.hpp"
#include "morvel_core/file_calls.hpp"
#include "morvel_core/tagwrite.hpp"
#include "morvel_core/taxonomy.hpp"
#include "morvel_core/taxonomy/edits.hpp"
#include "morvel_core/transfer.hpp"
#include "morvel_core/trash.hpp"
#include "support/fixtures.hpp"
#include "support/other_device.hpp"
#include "support/temp_dir.hpp"

namespace durability_order_test {

namespace fs = std::filesystem;
namespace calls = morvel_core::file_calls;
using morvel_core::transfer::temp_path_for;

// Resolves symlinks and dots so that two spellings of one file compare equal. weakly_canonical
// accepts a path whose end no longer exists: by the time calls are compared, temporary files are
// renamed away and moved sources are gone. If it fails, the path is only tidied as text.
std::string norm(const fs::path& p) {
  std::error_code ec;
  const auto c = fs::weakly_canonical(p, ec);
  return (ec ? p.lexically_normal() : c).string();
}

// One expected call: `op` on `path` (for a rename, `path` is where it goes).
struct Step {
  // Spelled as the recorder names it and compared exactly, so a step "fsync" is not met by a
  // recorded "fdatasync".
  std::string op;
  fs::path path;
};

std::string shown(const std::vector<calls::Call>& recorded) {
  std::string out;
  for (const auto& c : recorded) out += "  " + c.op + " " + c.path + (c.to.empty() ? "" : " -> " + c.to) + "\n";
  return out;
}

// A failed call meets no step. A rename is compared by its target, so a step need not know the
// name the file came from.
bool matches(const calls::Call& c, const Step& s) {
  if (c.op != s.op || c.result != 0) return false;
  return norm(c.op == "rename" ? c.to : c.path) == norm(s.path);
}

// Every file written and then renamed was flushed after its last write and before the rename.
void expect_flushed_before_renamed(const std::vector<calls::Call>& recorded) {
  // With write, fsync, write, rename on one file, r is 3, last_write 2 and last_flush 1, so the
  // check fails: the second write was not flushed. Failed renames are passed over, as they put
  // nothing in place.
  for (std::size_t r = 0; r < recorded.size(); ++r) {
    if (recorded[r].op != "rename" || recorded[r].result != 0) continue;
    const std::string from = norm(recorded[r].path);
    std::optional<std::size_t> last_write, last_flush;
    for (std::size_t k = 0; k < r; ++k) {
      if (norm(recorded[k].path) != from) continue;
      if (recorded[k].op == "write") last_write = k;
      if (recorded[k].op == "fsync" || recorded[k].op == "fdatasync") last_flush = k;
    }
    // A file renamed with no recorded write, as in a same-device move, has no new data to flush.
    if (last_write) {
      EXPECT_TRUE(last_flush && *last_flush > *last_write) << from << " renamed before its data was flushed";
    }
  }
}

// `run` returns an empty list when the case cannot be done here, and the test skips it. Otherwise
// it must call `record` once its files are ready, or the test stops for want of a recorder.
struct Operation {
  std::string name;
  // Does the operation in `dir` (and `other`, a folder on another device, maybe empty) and returns
  // the calls it must make, in order. Calls made while preparing are not recorded.
  std::function<std::vector<Step>(const morvel_test::TempDir& dir, const fs::path& other,
                                  const std::function<void()>& record)>
      run;
};

// A file in an Inbox folder, and its path-to-be in a Library folder.
std::pair<fs::path, fs::path> inbox_and_library(const morvel_test::TempDir& dir) {
  const auto to = dir / "lib/a.mp3";
  fs::create_directories(to.parent_path());
  return {dir.write("in/a.mp3", "audio"), to};
}

std::vector<Operation> operations() {
  using morvel_core::transfer::RealFs;
  using morvel_core::transfer::transfer;
  return {
      {"transfer copy",
       [](const auto& dir, const fs::path&, const auto& record) {
         const auto [from, to] = inbox_and_library(dir);
         RealFs real;
         record();
         transfer(real, from, to, true);
         return std::vector<Step>{{"write", temp_path_for(to)}, {"fsync", temp_path_for(to)}, {"rename", to},
                                  {"fsync", to.parent_path()}};
       }},
      {"cross-device move",
       [](const auto& dir, const fs::path& other, const auto& record) {
         if (other.empty()) return std::vector<Step>{};
         const auto from = dir.write("in/a.mp3", "audio");
         const auto to = other / "a.mp3";
         RealFs real;
         record();
         transfer(real, from, to, false);
         // A rename cannot cross devices, so the move is a copy followed by an unlink. The source
         // goes only after the new name's folder is flushed, so a crash at any point leaves one
         // whole copy. The last flush makes the removal itself durable.
         return std::vector<Step>{{"write", temp_path_for(to)}, {"fsync", temp_path_for(to)}, {"rename", to},
                                  {"fsync", to.parent_path()}, {"unlink", from}, {"fsync", from.parent_path()}};
       }},
      {"same-device move",
       [](const auto& dir, const fs::path&, const auto& record) {
         const auto [from, to] = inbox_and_library(dir);
         RealFs real;
         record();
         transfer(real, from, to, false);
         // No data is written, so there is no temporary file; but the rename changes two folders,
         // and each needs its own flush.
         return std::vector<Step>{{"rename", to}, {"fsync", to.parent_path()}, {"fsync", from.parent_path()}};
       }},
      {"tag write",
       [](const auto& dir, const fs::path&, const auto& record) {
         morvel_test::AudioSpec spec;
         spec.format = "mp3";
         spec.name = "a.mp3";
         spec.seconds = 0.2;
         const auto file = morvel_test::make_audio(dir.path(), spec);
         record();
         morvel_core::tagwrite::write(file, {"Album", "Genre", "Comment"}, true);
         return std::vector<Step>{{"write", temp_path_for(file)}, {"fsync", temp_path_for(file)}, {"rename", file},
                                  {"fsync", file.parent_path()}};
       }},
      {"trash",
       [](const auto& dir, const fs::path&, const auto& record) {
         const auto file = dir.write("in/a.mp3", "audio");
         const auto trash = dir / "home/Trash";
         morvel_core::trash::FreedesktopTrash t(trash, static_cast<unsigned>(::getuid()));
         record();
         const auto put = t.put(file);
         const auto info = trash / "info/a.mp3.trashinfo";
         // The info record and its folder are flushed before the file moves, so a crash may leave
         // a record without a file, but not a file in the trash with no record of where it came
         // from. The move then changes two folders, hence the last two flushes.
         return std::vector<Step>{{"write", info},       {"fsync", info},      {"fsync", info.parent_path()},
                                  {"rename", put},       {"fsync", put.parent_path()},
                                  {"fsync", file.parent_path()}};
       }},
      {"config edit",
       [](const auto& dir, const fs::path&, const auto& record) {
         const auto file = dir.write("config.toml", "[server]\nbind = \"127.0.0.1:1\"\n");
         record();
         morvel_core::config_edit::edit_file(file, [](const auto&) { return std::string("[server]\n"); });
         const auto temp = morvel_core::config_edit::temporary_sibling(file);
         return std::vector<Step>{{"write", temp}, {"fsync", temp}, {"rename", file}, {"fsync", file.parent_path()}};
       }},
      {"taxonomy save",
       [](const auto& dir, const fs::path&, const auto& record) {
         // Seeding writes taxonomy.toml too, so it must come before `record`; its calls could
         // otherwise be taken for those of the save.
         const auto tax = morvel_core::taxonomy::Taxonomy::load_or_seed(dir.path());
         record();
         (void)tax->add_label({"dubby", "Dubby", {}, {}, {}});
         const auto file = dir / "taxonomy.toml";
         const auto temp = morvel_core::durable_write::temporary_sibling(file);
         return std::vector<Step>{{"write", temp}, {"fsync", temp}, {"rename", file}, {"fsync", file.parent_path()}};
       }},
  };
}

TEST(DurabilityOrder, EachOperationFlushesInTheOrderThatSurvivesACrash) {
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    morvel_test::TempDir dir;
    morvel_test::OtherDeviceDir other(dir.path());
    std::optional<calls::Recorder> recorder;
    const auto expected = op.run(dir, other.path(), [&] { recorder.emplace(); });
    if (expected.empty()) {
      std::cout << op.name << ": skipped, " << other.why() << "\n";
      continue;
    }
    ASSERT_TRUE(recorder);
    // A copy, so the list outlives the recorder, which is dropped before the checks.
    const auto recorded = recorder->calls();
    recorder.reset();
    // The expected calls appear in this order (others may come between them).
    std::size_t at = 0;
    // Taking the first match for each step is enough to find the steps in order. With write,
    // write, fsync recorded and write, fsync expected, the steps match at 0 and 2 and the call at
    // 1 is skipped.
    for (const auto& step : expected) {
      while (at < recorded.size() && !matches(recorded[at], step)) ++at;
      ASSERT_LT(at, recorded.size()) << "no " << step.op << " " << step.path.string() << " in its place among\n"
                                     << shown(recorded);
      ++at;
    }
    // The search above would accept write, fsync, write, rename, since extra calls are skipped;
    // this second check refuses it.
    expect_flushed_before_renamed(recorded);
  }
}

// A file size limit makes the write of the temporary file fail part way.
class SizeLimit {
 public:
  explicit SizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write past the limit
    // fail with EFBIG, which the code under test can report.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Only the soft limit drops; the hard one stays, so the destructor can raise it again without
    // privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse order: the signal stays ignored until the old limit is back.
  ~SizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  SizeLimit(const SizeLimit&) = delete;
  SizeLimit& operator=(const SizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(DurabilityOrder, AWriteThatFailsPartWayLeavesTheOriginalAndNoTemporaryFile) {
  morvel_test::TempDir dir;
  const std::string config = "[server]\nbind = \"127.0.0.1:1\"\n";
  const auto config_file = dir.write("config.toml", config);
  const auto tax = morvel_core::taxonomy::Taxonomy::load_or_seed(dir.path());
  const std::string taxonomy = morvel_test::read_file(dir / "taxonomy.toml");
  const auto before = names_in(dir.path());
  {
    // The new config text is 30 bytes, so the first 16 fit and the rest cannot be written. The
    // block ends the limit before the files are read and compared.
    const SizeLimit limit(16);
    EXPECT_ANY_THROW(morvel_core::config_edit::edit_file(
        config_file, [](const auto&) { return std::string("[server]\nbind = \"127.0.0.1:2\"\n"); }));
    EXPECT_ANY_THROW((void)tax->add_label({"dubby", "Dubby", {}, {}, {}}));
  }
  EXPECT_EQ(morvel_test::read_file(config_file), config);
  EXPECT_EQ(morvel_test::read_file(dir / "taxonomy.toml"), taxonomy);
  auto after = names_in(dir.path());
  // Lock files may stay behind and do not count as leftovers here; erasing an absent name does
  // nothing.
  after.erase("config.toml.morvel-lock");
  after.erase("taxonomy.toml.morvel-lock");
  EXPECT_EQ(after, before);
}

TEST(DurabilityOrder, AWriteThatMakesNoProgressFailsInsteadOfLoopingForEver) {
  morvel_test::TempDir dir;
  const std::string config = "[server]\nbind = \"127.0.0.1:1\"\n";
  const auto config_file = dir.write("config.toml", config);
  const auto trash = dir / "Trash";
  const auto file = dir.write("in/a.mp3", "audio");
  {
    calls::Recorder recorder;
    recorder.stall_writes_to(".morvel-tmp");
    // Caught by hand rather than with EXPECT_THROW because the error code matters too. A loop that
    // kept retrying would hang here and reach neither branch.
    try {
      morvel_core::config_edit::edit_file(config_file, [](const auto&) { return std::string("[server]\n"); });
      ADD_FAILURE() << "written";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
    }
    // Now the info record is stalled, which `put` writes before it moves the file, so the audio
    // must still be in its place below.
    recorder.stall_writes_to(".trashinfo");
    EXPECT_THROW(morvel_core::trash::FreedesktopTrash(trash, static_cast<unsigned>(::getuid())).put(file),
                 morvel_core::trash::TrashError);
  }
  EXPECT_EQ(morvel_test::read_file(config_file), config);
  EXPECT_FALSE(fs::exists(morvel_core::config_edit::temporary_sibling(config_file)));
  EXPECT_EQ(morvel_test::read_file(file), "audio");
  EXPECT_TRUE(fs::is_empty(trash / "info"));
}

}  // namespace durability_order_test
