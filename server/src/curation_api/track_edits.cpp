#include "curation_api/track_edits.hpp"

#include <algorithm>
#include <string_view>

#include "curation_api/common.hpp"
#include "curation_api/id_list.hpp"
#include "events/change.hpp"
#include "http/api_error.hpp"
#include "http/json_body.hpp"
#include "morvel_core/text.hpp"
#include "state/app_state.hpp"

namespace morvel::curation_api {

namespace {

namespace curation = morvel_core::curation;
namespace db = morvel_core::db;
using boost::asio::awaitable;

curation::TrackPatch patch_of(const nlohmann::json& j) {
  try {
    return curation::TrackPatch::from_json(j);
  } catch (const curation::PatchReadError& e) {
    http::reject_json_shape(e.what());
  }
}

BulkPatch bulk_of(const nlohmann::json& j) {
  if (!j.is_object()) http::reject_json_shape("invalid type: expected a JSON object");
  const auto ids = j.find("ids");
  const auto patch = j.find("patch");
  if (ids == j.end()) http::reject_json_shape("missing field `ids`");
  if (patch == j.end()) http::reject_json_shape("missing field `patch`");
  if (!ids->is_array()) http::reject_json_shape("ids: invalid type: expected a list of strings");
  BulkPatch out;
  for (const auto& id : *ids) {
    if (!id.is_string()) http::reject_json_shape("ids: invalid type: expected a list of strings");
    out.ids.push_back(id.get<std::string>());
  }
  out.patch = patch_of(*patch);
  return out;
}

nlohmann::ordered_json fields_of(const curation::TrackPatch& patch) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  if (patch.genre_code) fields.push_back("genre_code");
  if (patch.energy) fields.push_back("energy");
  if (patch.rating) fields.push_back("rating");
  if (patch.liked) fields.push_back("liked");
  if (patch.labels || patch.add_labels || patch.remove_labels) fields.push_back("labels");
  return fields;
}

// Whether the request's Prefer header asks for a minimal answer ("return=minimal" among its
// preferences, in any case, with or without parameters after it).
bool wants_minimal(const http::Request& req) {
  const auto prefer = req.header("Prefer");
  if (!prefer) return false;
  std::string_view rest = *prefer;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (morvel_core::text::iequals_ascii(morvel_core::text::trim(item.substr(0, item.find(';'))), "return=minimal")) {
      return true;
    }
  }
  return false;
}

nlohmann::ordered_json tracks_json(const std::vector<db::Track>& tracks) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& t : tracks) out.push_back(nlohmann::ordered_json(t));
  return out;
}

}  // namespace

void from_query(http::QueryReader& q, QueueQuery& out) {
  out.batch = q.text("batch");
  out.all = q.flag("all").value_or(false);
}

void to_json(nlohmann::ordered_json& j, const Destinations& d) {
  j = nlohmann::ordered_json::object();
  j["today"] = d.today;
  j["recent"] = d.recent;
}

awaitable<curation::PatchResult> apply_patch(const state::AppState& state, std::vector<std::string> ids,
                                             curation::TrackPatch patch, Announce announce) {
  const auto tax = state.tax();
  const bool tag_relevant = patch.tag_relevant();
  curation::PatchResult edited;
  try {
    // The tag writes the edit owes are noted with the edit itself.
    edited = co_await state.db([&](db::Connection& c) {
      return c.transaction([&] {
        auto result = curation::patch_tracks(c, *tax, ids, patch);
        std::vector<std::string> owed;
        for (std::size_t i = 0; i < result.tracks.size(); ++i) {
          if (tag_relevant && result.changed[i] && result.tracks[i].role == "library") owed.push_back(result.tracks[i].id);
        }
        curation::owe_tag_writes(c, owed, {unix_now(), std::nullopt, std::nullopt, {}});
        return result;
      });
    });
  } catch (const curation::PatchError& e) {
    if (e.kind() == curation::PatchError::Kind::NotFound) throw http::ApiError(404, "track_not_found", e.message());
    if (e.kind() == curation::PatchError::Kind::Db) throw http::internal_error(e);
    throw http::ApiError(400, "invalid", e.message());
  } catch (const std::exception& e) {
    throw http::internal_error(e);
  }
  // Only the tracks the edit changed are news (an edit that sets nothing, or only values the
  // tracks hold already, changed nothing).
  const auto changed = edited.changed_tracks();
  if (changed.empty()) co_return edited;
  // The news names the fields the edit set, so that a view whose filter or counts don't read them
  // asks for nothing, or only for the rows it shows.
  const nlohmann::ordered_json fields = fields_of(patch);
  if (announce == Announce::each) {
    // With its batch's counts, which a genre or an energy moves.
    for (const auto& t : changed) co_await events::publish_track_edit(state, nlohmann::ordered_json(t), fields);
  } else {
    std::vector<std::string> ids_changed;
    ids_changed.reserve(changed.size());
    for (const auto& t : changed) ids_changed.push_back(t.id);
    co_await events::publish_edit(state, std::move(ids_changed), fields);
  }
  // Queued once the edit's news is out: a write's own news comes after it.
  for (const auto& t : changed) {
    if (tag_relevant && t.role == "library") state.request_tag_write(t.id);
  }
  co_return edited;
}

awaitable<http::Response> patch_track(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  std::vector<std::string> ids(1, req.param("id"));
  auto patch = patch_of(co_await req.json_value());
  const auto edited = co_await apply_patch(state, std::move(ids), std::move(patch), Announce::each);
  if (edited.tracks.size() != 1) throw http::ApiError(404, "track_not_found", "track not found");
  co_return http::json(nlohmann::ordered_json(edited.tracks.front()));
}

awaitable<http::Response> patch_bulk(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  BulkPatch body = bulk_of(co_await req.json_value());
  const auto changed =
      (co_await apply_patch(state, distinct_ids(std::move(body.ids)), std::move(body.patch), Announce::together))
          .changed_tracks();
  // A client that reads the tracks from the news asks for the count alone: every changed track
  // serialised and compressed (megabytes for thousands) would be built for nobody.
  if (wants_minimal(req)) {
    nlohmann::ordered_json count = nlohmann::ordered_json::object();
    count["count"] = changed.size();
    auto r = http::json(count);
    r.headers.add("Preference-Applied", "return=minimal");
    co_return r;
  }
  co_return http::json(tracks_json(changed));
}

awaitable<http::Response> tag_queue(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto q = req.query<QueueQuery>();
  try {
    const auto tracks = co_await state.read([&](db::Connection& c) {
      if (q.batch && q.all) return curation::batch_tracks(c, *q.batch);
      return curation::tag_queue(c, q.batch);
    });
    co_return http::json(tracks_json(tracks));
  } catch (const std::exception& e) {
    throw http::internal_error(e);
  }
}

awaitable<http::Response> destinations(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  Destinations d;
  d.today = curation::today_batch(*state.config);
  const std::string keep = state.config->keep_folder().name;
  const std::size_t n = state.config->inbox.recent_batches;
  std::vector<db::Batch> batches;
  try {
    batches = co_await state.read([](db::Connection& c) { return db::list_batches(c); });
  } catch (const std::exception& e) {
    throw http::internal_error(e);
  }
  for (const auto& b : batches) {
    if (d.recent.size() >= n) break;
    if (b.folder == keep && b.name && *b.name != d.today) d.recent.push_back(*b.name);
  }
  co_return http::json(nlohmann::ordered_json(d));
}

}  // namespace morvel::curation_api
