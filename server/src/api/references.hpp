#pragma once
// A genre's reference texts ("Artist – Title (Year)"), each with the first library track that
// looks like it, so the client can play a reference from the user's own library.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "morvel_core/db/track.hpp"

namespace morvel::api {

// GET /api/taxonomy/genres/{code}/references: [{text, track (or null)}], in the genre's order; a
// code that names no genre gives [].
boost::asio::awaitable<http::Response> references(http::Request& req);

// A reference text split for matching: the text before its last " (", EN DASHes made hyphens,
// then cut at the first " - " into artist (empty without one) and title.
struct ReferenceParts {
  std::string artist;
  std::string title;
};
ReferenceParts split_reference(std::string_view text);

// The first of the candidates (in their order) whose folded title contains the folded title part
// and, when the reference names an artist, whose folded artist contains the folded artist part.
std::optional<morvel_core::db::Track> pick_reference_track(const ReferenceParts& parts,
                                                           std::vector<morvel_core::db::Track> candidates);

}  // namespace morvel::api
