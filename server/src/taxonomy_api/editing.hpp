#pragma once
// What every taxonomy edit shares: the edit lock, the base taken from taxonomy.toml, the mapping
// of taxonomy refusals to API errors, and the track counts of a change.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/semaphore.hpp"
#include "http/api_error.hpp"
#include "taxonomy_api/taxonomy_api.hpp"

namespace morvel::taxonomy_api {

inline constexpr std::string_view k_component = "morvel::taxonomy_api";

// The one edit lock of the process: held by an edit from taking its base to installing its
// result, and by the watcher from reloading to installing.
async::Semaphore& edit_lock();

// Invalid: 400 "invalid"; NotFound: 404 "not_found"; Read, Parse, Write: 500 "internal".
http::ApiError api_error(const morvel_core::taxonomy::TaxonomyError& e);

// An edit in progress: the lock held and the base read from disk.
struct Edit {
  async::Semaphore::Permit lock;
  TaxonomyPtr base;
};
// Waits for the edit lock, then reads the base (refused as `api_error` when the file does not load).
boost::asio::awaitable<Edit> begin_edit(const state::AppState& state);

// The ids of the tracks of each code (a code without a style also counts its styles), in order.
boost::asio::awaitable<std::vector<std::string>> tracks_of_codes(const state::AppState& state,
                                                                 std::vector<std::string> codes);

}  // namespace morvel::taxonomy_api
