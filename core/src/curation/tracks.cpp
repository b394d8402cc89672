// Track reads of the keep and tag-queue endpoints, and the JSON of a per-track failure.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ostream>

#include "morvel_core/curation/keep.hpp"

namespace morvel_core::curation {

// The ordered object keeps id ahead of error in the output.
void to_json(nlohmann::ordered_json& j, const ItemError& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["error"] = e.error;
}

void PrintTo(const ItemError& e, std::ostream* os) { *os << "{" << e.id << ": " << e.error << "}"; }

// Follows the order of `ids` and skips unknown ones, so the result can be shorter than the
// request; a repeated id gives its track again.
std::vector<db::Track> get_tracks(db::Connection& conn, const std::vector<std::string>& ids) {
  std::vector<db::Track> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (auto track = db::get_track(conn, id)) out.push_back(std::move(*track));
  }
  return out;
}

// An empty batch name selects the tracks without a batch. Unlike tag_queue, this also returns
// tracks that are already tagged.
std::vector<db::Track> batch_tracks(db::Connection& conn, std::string_view batch) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM tracks WHERE role = 'library' AND state NOT IN ('missing', 'pending_delete') "
      "AND COALESCE(batch, '') = ?1 ORDER BY rel_path",
      db::track_columns);
  auto st = conn.prepare(sql);
  st.bind(1, batch);
  return db::Track::all_from(st);
}

}  // namespace morvel_core::curation
