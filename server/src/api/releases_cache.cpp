/*
 * Keeps one list for each connection in a map under a mutex and leaves freshness to a mark on the
 * connection, checked before the map is read and set after it is written.
 */
#include "api/releases_cache.hpp"

#include "morvel_core/db/sqlite.hpp"

namespace morvel::api {

namespace {

constexpr std::string_view k_mark = "api.inbox_releases";
// More connections than any server keeps open at once; past it the entries start again.
constexpr std::size_t k_max_entries = 64;

}  // namespace

std::optional<ListedReleases> ReleasesCache::find(morvel_core::db::Connection& conn, const std::string& query) {
  if (!conn.is_current(k_mark)) return std::nullopt;
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(&conn);
  if (it == entries_.end() || it->second.query != query) return std::nullopt;
  return it->second.listed;
}

void ReleasesCache::keep(morvel_core::db::Connection& conn, const std::string& query, ListedReleases listed) {
  {
    const std::lock_guard lock(mutex_);
    // A connection already in the map only replaces its own entry; after a clear, the others miss
    // and build their lists again.
    if (entries_.size() >= k_max_entries && !entries_.contains(&conn)) entries_.clear();
    entries_.insert_or_assign(&conn, Entry{query, std::move(listed)});
  }
  conn.mark_current(k_mark);
}

}  // namespace morvel::api
