/*
 * Answers the Inbox list from finished JSON text where it can: the list handler turns its inputs
 * into a key, asks the per-connection cache inside a read transaction, and builds and keeps the
 * text only on a miss. The settling number comes from the scan reports in memory, so it is joined
 * on afterwards and stays out of the cached text. Both skip handlers wait for their write to
 * finish before they publish the change.
 */
#include "api/inbox_releases.hpp"


#include "api/query_records.hpp"
#include "api/releases_cache.hpp"
#include "events/change.hpp"
#include "http/api_error.hpp"
#include "http/json_body.hpp"
#include "morvel_core/releases.hpp"
#include "state/app_state.hpp"
#include "unix_now.hpp"

namespace morvel::api {

namespace db = morvel_core::db;
namespace releases = morvel_core::releases;
using morvel_core::config::Role;

namespace {

// The result points into `j`, so copy it before `j` goes. A member that is null is refused as a
// wrong type, not as missing.
const std::string& required_text(const nlohmann::json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end()) throw http::JsonShapeError(std::string("missing field `") + name + "`");
  if (!it->is_string()) {
    throw http::JsonShapeError(std::string(name) + ": invalid type: " + it->type_name() + ", expected a string");
  }
  return it->get_ref<const std::string&>();
}

// Files of the Inbox folders concerned that their latest scans found still arriving.
std::uint64_t settling_count(const state::AppState& state, const std::optional<std::string>& folder) {
  // Reports of settling 3 and partial 2 give 5; a folder with no report yet adds 0, and so does a
  // `folder` that names no Inbox folder.
  return state.scan_results->read([&](const std::map<std::string, morvel_core::scanner::ScanReport>& reports) {
    std::uint64_t n = 0;
    for (const auto& f : state.config->folders) {
      if (f.role != Role::inbox || (folder && f.name != *folder)) continue;
      const auto it = reports.find(f.name);
      if (it != reports.end()) n += std::uint64_t{it->second.settling} + it->second.partial;
    }
    return n;
  });
}

// Every input of the list, each optional text with a presence mark and its length.
std::string query_key(const ReleasesQuery& q) {
  // The length in front keeps neighbouring texts apart whatever they contain: "ab" and "c" give
  // "2:ab1:c", "a" and "bc" give "1:a2:bc". An absent text is "-", an empty one "0:". An input
  // added to the list must be added here too, or the cache would answer for the wrong query.
  std::string key;
  for (const auto* text : {&q.folder, &q.q}) {
    if (*text) {
      key += std::to_string((*text)->size()) + ':';
      key += **text;
    } else {
      key += '-';
    }
  }
  key += std::to_string(static_cast<int>(q.sort));
  key += q.skipped ? 's' : 'u';
  return key;
}

ReleasesCache& releases_cache() {
  static ReleasesCache cache;
  return cache;
}

}  // namespace

void from_json(const nlohmann::json& j, ReleaseKey& out) {
  if (!j.is_object()) {
    throw http::JsonShapeError(std::string("invalid type: ") + j.type_name() + ", expected struct ReleaseKey");
  }
  out.folder = required_text(j, "folder");
  out.key = required_text(j, "key");
}

void release_not_found() {
  throw http::ApiError(404, "release_not_found", "No release with that name in this inbox.");
}

boost::asio::awaitable<http::Response> inbox_releases(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto query = req.query<ReleasesQuery>();
  const std::uint64_t settling = settling_count(state, query.folder);
  const std::string key = query_key(query);
  // One read transaction: the list and the count see the same state of the database. An unchanged
  // database gives the list kept from the last time; thousands of releases are a megabyte of JSON.
  const auto listed = co_await state.read([&](db::Connection& c) {
    return c.transaction([&] {
      // The move yields a plain ListedReleases, the type of the other return, as the lambda's
      // deduced return type requires.
      if (auto kept = releases_cache().find(c, key)) return std::move(*kept);
      const auto list = releases::list_releases(c, query.folder, query.q, query.sort, query.skipped);
      morvel_core::JsonText out;
      out.reserve(list.size() * 320 + 16);
      out.begin_array();
      for (const auto& r : list) releases::write_json(out, r);
      out.end_array();
      // The skipped count follows the folder alone, not the search text or the `skipped` flag.
      ListedReleases made{std::make_shared<const std::string>(out.take()), releases::count_skipped(c, query.folder)};
      releases_cache().keep(c, key, made);
      return made;
    });
  });
  std::string body;
  // The fixed text takes 42 bytes, which leaves 22 for the digits of the two numbers.
  body.reserve(listed.releases->size() + 64);
  body += R"({"releases":)";
  body += *listed.releases;
  body += R"(,"settling":)" + std::to_string(settling) + R"(,"skipped_count":)" + std::to_string(listed.skipped) + '}';
  co_return http::json_text(200, std::move(body));
}

boost::asio::awaitable<http::Response> inbox_release(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto ref = req.query<ReleaseRef>();
  auto detail =
      co_await state.read([&](db::Connection& c) { return releases::release_detail(c, ref.folder, ref.key); });
  // Throws when the release is absent, so `*detail` below is read only when it holds a value.
  if (!detail) release_not_found();
  co_return http::json(nlohmann::ordered_json(*detail));
}

namespace {

// A skip or unskip touches one release's tracks, all of them, and no batch.
events::Touched release_touched(const std::string& folder, const std::string& key) {
  events::Touched where;
  where.folders.insert(folder);
  where.releases.emplace(folder, key);
  return where;
}

}  // namespace

boost::asio::awaitable<http::Response> inbox_skip(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto body = co_await req.json<ReleaseKey>();
  // Taken before the wait for the writer, so the mark carries the time of the request and not of
  // the write.
  const std::int64_t now = unix_now();
  // The check and the mark run in one turn on the writer, so nothing changes in between.
  const bool found = co_await state.db([&](db::Connection& c) {
    if (!releases::release_exists(c, body.folder, body.key)) return false;
    releases::skip_release(c, body.folder, body.key, now);
    return true;
  });
  if (!found) release_not_found();
  // Reached only after a skip was written: a 404 publishes nothing.
  co_await events::publish_change(state, "skip", release_touched(body.folder, body.key));
  co_return http::empty(204);
}

boost::asio::awaitable<http::Response> inbox_unskip(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto body = co_await req.json<ReleaseKey>();
  // The result is dropped, so a release that was not skipped still leads to a published change.
  co_await state.db([&](db::Connection& c) { (void)releases::unskip_release(c, body.folder, body.key); });
  co_await events::publish_change(state, "unskip", release_touched(body.folder, body.key));
  co_return http::empty(204);
}

}  // namespace morvel::api
