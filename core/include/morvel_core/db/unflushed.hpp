#pragma once
// Commits that are not flushed to the disk one by one (synchronous = NORMAL; in WAL mode still
// all or nothing), for changes that a power cut may lose without harm: the next flushed commit
// takes them to the disk before itself.

#include <cstdint>

#include "morvel_core/db/sqlite.hpp"

namespace morvel_core::db {

// Lowers the connection's flushing to NORMAL for its lifetime, and sets it back afterwards.
class UnflushedCommits {
 public:
  explicit UnflushedCommits(Connection& conn);
  ~UnflushedCommits();
  UnflushedCommits(const UnflushedCommits&) = delete;
  UnflushedCommits& operator=(const UnflushedCommits&) = delete;

 private:
  Connection& conn_;
  std::int64_t before_ = 1;
};

}  // namespace morvel_core::db
