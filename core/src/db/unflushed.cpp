/*
 * Lowers the connection's synchronous level to NORMAL (1) for as long as the object lives, unless
 * it was already there or lower, and sets the former level back on destruction, logging a failure
 * rather than throwing.
 */
#include "morvel_core/db/unflushed.hpp"

#include <string>

#include "morvel_core/log.hpp"

namespace morvel_core::db {

UnflushedCommits::UnflushedCommits(Connection& conn) : conn_(conn) {
  auto st = conn_.prepare("PRAGMA synchronous");
  if (st.step()) before_ = st.row().get<std::int64_t>(0);
  if (before_ > 1) conn_.exec("PRAGMA synchronous = NORMAL");
}

UnflushedCommits::~UnflushedCommits() {
  if (before_ <= 1) return;
  try {
    conn_.exec("PRAGMA synchronous = " + std::to_string(before_));
  } catch (const std::exception& e) {
    log::warn("morvel_core::db", "couldn't set the database's flushes back", {{"error", e.what()}});
  }
}

}  // namespace morvel_core::db
