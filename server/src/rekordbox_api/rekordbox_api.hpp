#pragma once
// The Rekordbox collection file while the server runs: the automatic export after library and
// taxonomy changes, the export on request, the status, and the user's "I ran Reload Tag".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "morvel_core/rekordbox.hpp"

namespace morvel::state {
class AppState;
}

namespace morvel::rekordbox_api {

// With rekordbox.auto_export on, subscribes to the event channel at once (no later event is
// missed) and starts the automatic export on `ex`; otherwise does nothing. The task ends when the
// event channel closes.
void spawn(const state::AppState& state, const boost::asio::any_io_executor& ex);

// One whole export (build, write, status), one at a time: records the outcome in the export
// state, logs it and publishes "rekordbox.exported" when the file was written or the export
// failed. Returns whether the file was written; rethrows the failure after recording it.
boost::asio::awaitable<bool> export_now(const state::AppState& state);

// The file's path and time, the last export's counts and error, and the tracks that need a Reload
// Tag. Throws the database's failure.
boost::asio::awaitable<morvel_core::rekordbox::ExportStatus> status_of(const state::AppState& state);

// GET /api/rekordbox
boost::asio::awaitable<http::Response> status(http::Request& req);
// POST /api/rekordbox/export ("export" is a keyword)
boost::asio::awaitable<http::Response> export_(http::Request& req);
// POST /api/rekordbox/reloaded
boost::asio::awaitable<http::Response> reloaded(http::Request& req);

}  // namespace morvel::rekordbox_api
