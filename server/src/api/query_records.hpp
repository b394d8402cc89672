#pragma once
// The query records of the library, media and Inbox endpoints, read from the query string by the
// rules of `http::QueryReader` (a value that does not parse, a repeated key or a word outside a
// key's set is refused with 400 before the handler runs; keys a record does not name are ignored).

#include <optional>
#include <string>

#include "http/query.hpp"
#include "morvel_core/db/query.hpp"
#include "morvel_core/releases.hpp"

namespace morvel::api {

// GET /api/inbox/releases.
struct ReleasesQuery {
  std::optional<std::string> folder;
  std::optional<std::string> q;
  morvel_core::releases::ReleaseSort sort = morvel_core::releases::ReleaseSort::newest;
  bool skipped = false;
};

// GET /api/inbox/release and GET /api/inbox/cover: one release of one Inbox folder; `key` is the
// release folder's name, "" for the folder's loose files. Only the cover reads `size`.
struct ReleaseRef {
  std::string folder;
  std::string key;
  std::optional<std::string> size;
};

// GET /api/tracks/{id}/art.
struct SizeQuery {
  std::optional<std::string> size;
};

void from_query(http::QueryReader& q, ReleasesQuery& out);
void from_query(http::QueryReader& q, ReleaseRef& out);
void from_query(http::QueryReader& q, SizeQuery& out);

}  // namespace morvel::api

namespace morvel_core::db {

// GET /api/tracks and GET /api/library/counts. A blank `genre` or `energies` counts as absent.
// The filter's own limits (at most 100 values in a list, search words of at most 1,000 bytes) are
// checked here, so a query past them is refused naming its key like any other unreadable value.
void from_query(morvel::http::QueryReader& q, TrackQuery& out);

}  // namespace morvel_core::db
