#pragma once
// The Inbox release list answered again without reading the database: the last list each read
// connection made, kept until that connection sees any change to the database (its own or another
// connection's commit), so that a write is never hidden by an older answer.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace morvel_core::db {
class Connection;
}

namespace morvel::api {

struct ListedReleases {
  std::shared_ptr<const std::string> releases;  // the JSON array
  std::uint32_t skipped = 0;
};

class ReleasesCache {
 public:
  // The list made on this connection for `query` (a text naming every input of the list), when
  // the connection has seen no change since. Called inside the read transaction that would
  // otherwise make the list, so that the answer is what that transaction would read.
  std::optional<ListedReleases> find(morvel_core::db::Connection& conn, const std::string& query);
  // Keeps the list just made in the same transaction.
  void keep(morvel_core::db::Connection& conn, const std::string& query, ListedReleases listed);

 private:
  struct Entry {
    std::string query;
    ListedReleases listed;
  };
  std::mutex mutex_;
  // By connection: a connection's marks live and die with it, so an entry found under the address
  // of a connection opened later is never current for it.
  std::map<const morvel_core::db::Connection*, Entry> entries_;
};

}  // namespace morvel::api
