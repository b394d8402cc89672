/*
 * Looks for a genre's reference texts in the library, with one search for each text. The handler
 * copies the texts out of the taxonomy, splits each one, searches for its words and takes the
 * first hit that passes a stricter folded comparison. The tracks form a list parallel to the
 * texts, and the two are paired by index when the JSON is built.
 */
#include "api/references.hpp"

#include "morvel_core/db/query.hpp"
#include "morvel_core/releases.hpp"
#include "morvel_core/text.hpp"
#include "state/app_state.hpp"

namespace morvel::api {

namespace db = morvel_core::db;
namespace text = morvel_core::text;
using morvel_core::releases::fold;

namespace {

constexpr std::string_view k_en_dash = "\xE2\x80\x93";

// A part that trims and folds to nothing matches any field that is present, but an absent field
// never matches.
bool contains_folded(const std::optional<std::string>& field, std::string_view part) {
  if (!field) return false;
  const std::string wanted = fold(text::trim(part));
  return wanted.empty() || fold(*field).find(wanted) != std::string::npos;
}

}  // namespace

// "A – B - C (Live) (1999)" loses only " (1999)", becomes "A - B - C (Live)" and splits into "A"
// and "B - C (Live)".
ReferenceParts split_reference(std::string_view reference) {
  const std::size_t cut = reference.rfind(" (");
  std::string head(cut == std::string_view::npos ? reference : reference.substr(0, cut));
  for (std::size_t at = head.find(k_en_dash); at != std::string::npos; at = head.find(k_en_dash, at + 1)) {
    head.replace(at, k_en_dash.size(), "-");
  }
  const std::size_t sep = head.find(" - ");
  if (sep == std::string::npos) return {"", head};
  return {head.substr(0, sep), head.substr(sep + 3)};
}

std::optional<db::Track> pick_reference_track(const ReferenceParts& parts, std::vector<db::Track> candidates) {
  for (auto& t : candidates) {
    if (!contains_folded(t.title, parts.title)) continue;
    if (!parts.artist.empty() && !contains_folded(t.artist, parts.artist)) continue;
    return std::move(t);
  }
  return std::nullopt;
}

boost::asio::awaitable<http::Response> references(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  std::vector<std::string> texts;
  {
    // The block lets go of the taxonomy once the texts are copied, before the read is awaited.
    const state::TaxonomyPtr tax = state.tax();
    if (const auto resolved = tax->resolve(req.param("code")); resolved && resolved->genre) {
      texts = resolved->genre->references;
    }
  }
  // Every reference in one task on one connection.
  auto tracks = co_await state.read([&](db::Connection& c) {
    std::vector<std::optional<db::Track>> out;
    out.reserve(texts.size());
    for (const auto& reference : texts) {
      const ReferenceParts parts = split_reference(reference);
      db::TrackQuery q;
      q.q = std::string(text::trim(parts.artist)) + " " + std::string(text::trim(parts.title));
      q.role = "library";
      // Only these hits are compared, so a match beyond the first 20 gives null.
      q.limit = 20;
      std::vector<db::Track> candidates;
      try {
        candidates = db::list_tracks(c, q).tracks;
      } catch (const db::QueryError&) {
        // Words past the search's limits find nothing; the other references still answer.
      }
      // Runs after a refused search too, with no candidates, so that `tracks[i]` below exists for
      // each text.
      out.push_back(pick_reference_track(parts, std::move(candidates)));
    }
    return out;
  });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    nlohmann::ordered_json item;
    item["text"] = texts[i];
    item["track"] = tracks[i] ? nlohmann::ordered_json(*tracks[i]) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(item));
  }
  co_return http::json(list);
}

}  // namespace morvel::api
