#include "state/database.hpp"

namespace morvel::state {

Database::Database(morvel_core::db::Connection conn, std::size_t readers)
    : writer("db mutex poisoned", std::move(conn)),
      path_(writer.with([](morvel_core::db::Connection& c) { return c.file_name(); })),
      reader_count_(path_.empty() ? 0 : readers),
      readers_free_(reader_count_) {}

Database::Lease Database::lease_reader() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(conn));
    }
  }
  return Lease(*this, std::make_unique<morvel_core::db::Connection>(morvel_core::db::open_reader(path_)));
}

Database::Lease::~Lease() {
  // A read left inside a transaction would pin its snapshot (and the log) for good.
  if (conn_->in_transaction()) {
    try {
      conn_->exec("ROLLBACK");
    } catch (const std::exception&) {
      return;  // dropped; the next lease opens a fresh one
    }
  }
  std::lock_guard lock(db_->idle_mutex_);
  db_->idle_.push_back(std::move(conn_));
}

}  // namespace morvel::state
