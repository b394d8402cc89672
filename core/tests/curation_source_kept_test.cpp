// Moves across file systems whose source can't be removed after the copy landed: every caller of
// the transfer (keep, undo, disposal) reports a failure with the reason and leaves the file once,
// where it was; two files that differ both stay.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <functional>

#include "morvel_core/curation.hpp"
#include "morvel_core/trash.hpp"
#include "support/curation_fixture.hpp"

namespace curation_source_kept_test {

namespace fs = std::filesystem;
namespace curation = morvel_core::curation;
using morvel_test::content_of;
using morvel_test::CurationWorld;
using morvel_test::FaultFs;
using morvel_test::is_temp_name;
using morvel_test::os_error;
using morvel_test::read_file;

// Every file below a folder, hidden ones included.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

struct World : CurationWorld {
  morvel_core::config::Config move = config("transfer = \"move\"\n");
  morvel_core::trash::FreedesktopTrash trash{dir / "Trash", static_cast<unsigned>(::getuid())};
  fs::path inbox_file = inbox / "Rel" / "01.mp3";
  fs::path library_file = library / "20261019" / "01.mp3";
};

// One caller of the transfer: the file it starts from, where the move goes, and the call.
struct Caller {
  std::string name;
  std::function<fs::path(World&)> source;
  std::function<fs::path(World&)> destination;
  std::function<std::string(World&, FaultFs&)> run;  // the error text, "" on success
};

std::vector<Caller> callers() {
  return {
      {"keep", [](World& w) { return w.inbox_file; }, [](World& w) { return w.library_file; },
       [](World& w, FaultFs& f) {
         return curation::perform_keep(f, w.move, {"t", w.inbox_file, w.library_file, nullptr}).error;
       }},
      {"undo", [](World& w) { return w.library_file; }, [](World& w) { return w.inbox_file; },
       [](World& w, FaultFs& f) {
         return curation::perform_undo(f, {"x", "t", w.inbox_file, w.library_file, false, std::nullopt, std::nullopt}).value_or("");
       }},
      {"delete", [](World& w) { return w.library_file; },
       [](World& w) { return w.dir / "TO_DELETE" / "Lib" / "20261019" / "01.mp3"; },
       [](World& w, FaultFs& f) {
         return curation::dispose(w.move, w.move.delete_, w.library_file, w.trash, f).value_or("");
       }},
  };
}

// Every rename but the copy's own into place crosses file systems.
void across_file_systems(FaultFs& f) {
  f.before_rename = [](const fs::path& from, const fs::path&) {
    return is_temp_name(from) ? std::error_code() : os_error(EXDEV);
  };
}

TEST(SourceKept, AMoveWhoseSourceCantBeRemovedFailsAndLeavesOneCopy) {
  for (const auto& c : callers()) {
    SCOPED_TRACE(c.name);
    World w;
    const auto from = c.source(w);
    const auto to = c.destination(w);
    const std::string content = content_of(70'000);
    w.dir.write(fs::relative(from, w.dir.path()), content);
    const auto before = files_under(w.dir.path());
    FaultFs f;
    across_file_systems(f);
    f.before_remove = [&](const fs::path& p) { return p == from ? os_error(EROFS) : std::error_code(); };

    EXPECT_EQ(c.run(w, f), "couldn't remove " + from.string() +
                               " (Read-only file system (os error 30)), so it stays where it was");
    EXPECT_EQ(read_file(from), content);
    EXPECT_FALSE(fs::exists(to));
    EXPECT_EQ(files_under(w.dir.path()), before);
  }
}

TEST(SourceKept, WhatTheSourceBecameDecidesWhatStays) {
  const struct {
    std::string name;
    std::function<std::error_code(World&, const fs::path& source)> at_removal;
    std::string error;  // "{from}", "{to}" stand for the paths
    bool source_stays, copy_stays;
  } cases[] = {
      // Rewritten meanwhile: the copy holds the only bytes of the file as it was.
      {"rewritten",
       [](World& w, const fs::path& source) {
         w.dir.write(fs::relative(source, w.dir.path()), "another download");
         return os_error(EROFS);
       },
       "couldn't remove {from} (Read-only file system (os error 30)); it no longer matches its copy, so both stay: "
       "the copy is at {to}",
       true, true},
      // Removed by someone else: the file is where it was moved to, once.
      {"gone",
       [](World&, const fs::path& source) {
         fs::remove(source);
         return os_error(ENOENT);
       },
       "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const std::string content = content_of(50'000);
    w.dir.write(fs::relative(w.inbox_file, w.dir.path()), content);
    FaultFs f;
    across_file_systems(f);
    f.before_remove = [&](const fs::path& p) { return p == w.inbox_file ? c.at_removal(w, p) : std::error_code(); };

    std::string error = callers()[0].run(w, f);
    std::string expected = c.error;
    for (const auto& [name, path] : {std::pair{"{from}", w.inbox_file}, std::pair{"{to}", w.library_file}})
      if (const auto at = expected.find(name); at != std::string::npos) expected.replace(at, 6, path.string());
    EXPECT_EQ(error, expected);
    EXPECT_EQ(fs::exists(w.inbox_file), c.source_stays);
    ASSERT_EQ(fs::exists(w.library_file), c.copy_stays);
    EXPECT_EQ(read_file(w.library_file), content);
  }
}

}  // namespace curation_source_kept_test
