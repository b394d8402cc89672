/*
 * Joins the endpoints into one application in two levels: `app` nests the API's router under
 * "/api" and gives the remaining paths to the static files. A request to the API first gets the
 * state attached, then passes the login check, and then reaches its handler or the 404 fallback.
 * The layer added last runs first, so swapping the two `layer` calls would run the login check
 * before the state is attached.
 */
#include "api/router.hpp"

#include "api/client_config.hpp"
#include "api/folders.hpp"
#include "api/inbox_releases.hpp"
#include "api/media.hpp"
#include "api/references.hpp"
#include "api/rescan.hpp"
#include "api/stream.hpp"
#include "api/track_lookup.hpp"
#include "api/tracks.hpp"
#include "assets/static_handler.hpp"
#include "auth/auth.hpp"
#include "curation_api/curation_api.hpp"
#include "curation_api/track_edits.hpp"
#include "events/stream.hpp"
#include "http/api_error.hpp"
#include "jobs/endpoint.hpp"
#include "rekordbox_api/rekordbox_api.hpp"
#include "state/app_state.hpp"
#include "tailnet/routes.hpp"
#include "taxonomy_api/taxonomy_api.hpp"

namespace morvel::api {

// The state layer holds its own copy of `state` behind a shared pointer, made once here, so
// handlers read that copy and not the object the caller passed in. The fallback sits inside both
// layers: an unrouted path goes through the login check before it can answer 404.
http::Router router(const state::AppState& state) {
  http::Router api;
  // The routes in the order of the API's table; the endpoints of later subsystems join it as
  // they are built.
  api.get("/me", me)
      .get("/devices/last-remote", auth::last_remote)
      .get("/devices/last-denied", auth::last_denied)
      .get("/config", client_config)
      .get("/folders", folders)
      .get("/tracks", tracks)
      .get("/library/counts", track_counts)
      .get("/tracks/{id}", track)
      .patch("/tracks/{id}", curation_api::patch_track)
      .del("/tracks/{id}", curation_api::delete_one)
      .post("/tracks/bulk", curation_api::patch_bulk)
      .post("/tracks/delete", curation_api::delete_many)
      .post("/tracks/undo-delete", curation_api::undo_delete)
      .get("/tag-queue", curation_api::tag_queue)
      .post("/inbox/keep", curation_api::keep)
      .post("/inbox/undo-keep", curation_api::undo_keep)
      .post("/inbox/discard", curation_api::discard)
      .get("/inbox/destinations", curation_api::destinations)
      .get("/taxonomy", taxonomy_api::get)
      .post("/taxonomy/families", taxonomy_api::add_family)
      .patch("/taxonomy/families/{number}", taxonomy_api::update_family)
      .del("/taxonomy/families/{number}", taxonomy_api::delete_family)
      .post("/taxonomy/genres", taxonomy_api::add_genre)
      .patch("/taxonomy/genres/{code}", taxonomy_api::update_genre)
      .del("/taxonomy/genres/{code}", taxonomy_api::delete_genre)
      .post("/taxonomy/energy", taxonomy_api::add_energy)
      .patch("/taxonomy/energy/{level}", taxonomy_api::update_energy)
      .del("/taxonomy/energy/{level}", taxonomy_api::delete_energy)
      .post("/taxonomy/labels", taxonomy_api::add_label)
      .patch("/taxonomy/labels/{tag}", taxonomy_api::update_label)
      .del("/taxonomy/labels/{tag}", taxonomy_api::delete_label)
      .get("/jobs/{id}", jobs::show)
      .get("/events", events::stream)
      .get("/tracks/{id}/detail", track_detail)
      .get("/tracks/{id}/stream", stream)
      .get("/tracks/{id}/peaks", track_peaks)
      .get("/tracks/{id}/art", track_art)
      .get("/taxonomy/genres/{code}/references", references)
      .get("/batches", batches)
      .get("/inbox/releases", inbox_releases)
      .get("/inbox/release", inbox_release)
      .get("/inbox/cover", inbox_cover)
      .post("/inbox/skip", inbox_skip)
      .post("/inbox/unskip", inbox_unskip)
      .post("/library/rescan", rescan)
      .get("/rekordbox", rekordbox_api::status)
      .post("/rekordbox/export", rekordbox_api::export_)
      .post("/rekordbox/reloaded", rekordbox_api::reloaded)
      .get("/net", net::status)
      .post("/net/logout", net::logout)
      .fallback(not_found)
      .layer(auth::require_login)                    // runs second: every request, routed or not
      .layer(http::attach_state(std::make_shared<const state::AppState>(state)));  // runs first
  // The chain above changed `api` in place; its own result is not used.
  return api;
}

// The throw gives an unknown route the same kind of error as the handlers' own 404s. The
// `co_return` is never reached, but it makes this function a coroutine: without it the exception
// would leave at the call instead of when the result is awaited.
boost::asio::awaitable<http::Response> not_found(http::Request&) {
  throw http::ApiError(404, "not_found", "No such API route.");
  co_return http::empty(404);
}

}  // namespace morvel::api

namespace morvel {

// Neither layer is on the root router, so this table puts no login check before the static files
// and attaches no state to their requests. Unknown paths under "/api" are answered by the nested
// router's own fallback, not by the static handler.
http::Handler app(const state::AppState& state) {
  http::Router root;
  root.nest("/api", api::router(state)).fallback(assets::static_handler);
  return root.handler();
}

}  // namespace morvel
