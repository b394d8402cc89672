/*
 * Lists the configured folders with their counts, presence on disk and last scan report, and lists
 * the batches. For the folders, one database task collects what has to be looked up; the answer is
 * then put together from that, the configuration and a copy of the scan reports.
 */
#include "api/folders.hpp"

#include <filesystem>
#include <map>
#include <vector>

#include "events/change.hpp"
#include "morvel_core/text.hpp"
#include "state/app_state.hpp"

namespace morvel::api {

namespace db = morvel_core::db;
using morvel_core::config::Role;

boost::asio::awaitable<http::Response> folders(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto& configured = state.config->folders;
  struct Found {
    db::FolderCounts counts;
    bool exists = false;
  };
  // One task for every folder: the counts, and whether the path is there, which can take long on
  // a stalled external or network drive and so never runs on a request thread.
  auto found = co_await state.read([&](db::Connection& c) {
    std::vector<Found> out;
    out.reserve(configured.size());
    for (const auto& f : configured) {
      Found one;
      one.counts = events::counts_of(c, f.name, f.role == Role::inbox);
      // With an error code the check doesn't throw: a path that can't be examined counts as not
      // there, and the other folders are still listed.
      std::error_code ec;
      one.exists = std::filesystem::is_directory(f.path, ec);
      out.push_back(one);
    }
    return out;
  });
  // Returns a copy of the whole map, so the loop below works on one consistent set of reports.
  const auto reports = state.scan_results->read([](const auto& m) { return m; });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The task above added one entry for each configured folder in the same order, so one index fits
  // both lists.
  for (std::size_t i = 0; i < configured.size(); ++i) {
    const auto& f = configured[i];
    nlohmann::ordered_json info;
    info["name"] = f.name;
    info["role"] = f.role == Role::inbox ? "inbox" : "library";
    info["path"] = morvel_core::text::path_text(f.path);
    info["exists"] = found[i].exists;
    info["counts"] = found[i].counts;
    const auto it = reports.find(f.name);
    // Null tells the client that there is no scan report under this folder's name.
    info["scan"] = it == reports.end() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(it->second);
    list.push_back(std::move(info));
  }
  co_return http::json(list);
}

boost::asio::awaitable<http::Response> batches(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  auto list = co_await state.read([](db::Connection& c) { return db::list_batches(c); });
  co_return http::json(nlohmann::ordered_json(list));
}

}  // namespace morvel::api
