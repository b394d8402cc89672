#pragma once
// Browsing the track database: one page of tracks for a filter, and the counts per genre code and
// energy level that label the client's pickers.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "morvel_core/db/query.hpp"
#include "morvel_core/taxonomy.hpp"

namespace morvel::api {

// GET /api/tracks: {tracks, total}; with `counts=true` also "counts", those of GET /api/library/counts
// for the same filter, so that a view showing both asks once.
boost::asio::awaitable<http::Response> tracks(http::Request& req);
// GET /api/library/counts: [{code, energy, count}] for the filter without its genre and energy
// conditions.
boost::asio::awaitable<http::Response> track_counts(http::Request& req);

// The "crate" order's pairs (genre code, position of its family among the families ordered by
// number, stably), in genre order; genres without a family of that exact name get none.
std::vector<std::pair<std::string, std::uint32_t>> crate_order(const morvel_core::taxonomy::Taxonomy& tax);

// Turns `family` (else `scale`) into the family's genre codes: kept only where they narrow the
// given genre list, none left meaning no track. Removes both keys in any case.
void apply_family_filter(morvel_core::db::TrackQuery& query, const morvel_core::taxonomy::Taxonomy& tax);

}  // namespace morvel::api
