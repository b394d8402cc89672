#pragma once
// A file system for SQLite databases in tests that counts their statement journals.

#include <sqlite3.h>

namespace morvel_test {

// The default file system of SQLite, counting the statement journals it is asked to open (SQLite
// opens one once a statement's journal outgrows memory). Databases opened with "?vfs=<name()>"
// use it.
class StatementJournalCount {
 public:
  StatementJournalCount() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
    vfs_.zName = "statement_journal_count";
    vfs_.pAppData = this;
    vfs_.xOpen = [](sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
      auto* self = static_cast<StatementJournalCount*>(vfs->pAppData);
      if ((flags & SQLITE_OPEN_SUBJOURNAL) != 0) ++self->opened_;
      return self->base_->xOpen(self->base_, name, file, flags, out_flags);
    };
    sqlite3_vfs_register(&vfs_, 0);
  }
  StatementJournalCount(const StatementJournalCount&) = delete;
  StatementJournalCount& operator=(const StatementJournalCount&) = delete;
  ~StatementJournalCount() { sqlite3_vfs_unregister(&vfs_); }

  static const char* name() { return "statement_journal_count"; }
  int opened() const { return opened_; }

 private:
  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
  int opened_ = 0;
};

}  // namespace morvel_test
