#pragma once
// Helpers the edit handlers share.

#include <cstddef>
#include <cstdint>

#include "http/request.hpp"
#include "http/response.hpp"
#include "taxonomy_api/taxonomy_api.hpp"

namespace morvel::taxonomy_api {

// The path's {number} as a signed 32-bit integer; the HTTP layer's 400 when it is none.
std::int32_t number_param(const http::Request& req);
// The change as JSON, status 200.
http::Response reply(const TaxonomyChange& change);
// A dry run's answer: the unchanged taxonomy and the count.
TaxonomyChange dry_run_reply(const morvel_core::taxonomy::Taxonomy& base, std::size_t affected);

}  // namespace morvel::taxonomy_api
