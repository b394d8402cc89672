// One export and the status: the document is built on a read connection (the writer stays free
// for keeps and edits), written without any database connection, and whole exports run one at a
// time, so an older document never replaces a newer one.

#include <system_error>
#include <utility>

#include "async/blocking.hpp"
#include "morvel_core/durable_write.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"
#include "rekordbox_api/rekordbox_api.hpp"
#include "state/app_state.hpp"

namespace morvel::rekordbox_api {

namespace rb = morvel_core::rekordbox;
namespace db = morvel_core::db;
namespace log = morvel_core::log;

namespace {

constexpr std::string_view k_component = "morvel::rekordbox_api";

// What the status shows of a failure: the system's own text for a file that can't be written,
// otherwise the outermost message.
std::string status_message(const std::exception& e) {
  if (const auto* write = dynamic_cast<const morvel_core::durable_write::WriteError*>(&e)) {
    return write->code().message();
  }
  return e.what();
}

// The document of this moment: the reload mark, the tracks written since, and the collection, all
// read in one transaction so that they agree.
// Stopped early when the server shuts down.
rb::Export document(db::Connection& c, const morvel_core::taxonomy::Taxonomy& tax,
                    const morvel_core::config::Config& config, const async::Flag& shutdown) {
  return c.transaction([&] {
    const auto needs = rb::tags_changed_since(c, rb::reloaded_at(c));
    return rb::build(c, tax, config, rb::k_version, needs, [&] { return shutdown.is_set(); });
  });
}

}  // namespace

boost::asio::awaitable<bool> export_now(const state::AppState& state) {
  const auto turn = co_await state.export_turn->acquire();
  const auto tax = state.tax();
  const auto config = state.config;
  const std::filesystem::path path = config->rekordbox.xml_path;
  std::exception_ptr failure;
  try {
    rb::Export doc =
        co_await state.read([&](db::Connection& c) { return document(c, *tax, *config, *state.shutdown); });
    const bool written = co_await async::blocking([&] { return rb::write(path, doc.xml); });
    state.export_state->with([&](LastExport& last) {
      last.error.reset();
      last.tracks = doc.tracks;
      last.playlists = doc.playlists;
    });
    if (written) {
      log::info(k_component, "rekordbox.xml written",
                {{"path", morvel_core::text::path_text(path)}, {"tracks", doc.tracks}, {"playlists", doc.playlists}});
      state.publish(events::Event::rekordbox_exported());
    }
    co_return written;
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't write rekordbox.xml", {{"error", e.what()}});
    const std::string message = status_message(e);
    state.export_state->with([&](LastExport& last) { last.error = message; });
    failure = std::current_exception();
  }
  state.publish(events::Event::rekordbox_exported());
  std::rethrow_exception(failure);
}

boost::asio::awaitable<rb::ExportStatus> status_of(const state::AppState& state) {
  rb::ExportStatus status;
  const std::filesystem::path path = state.config->rekordbox.xml_path;
  status.path = morvel_core::text::path_text(path);
  status.needs_reload = co_await state.read([](db::Connection& c) {
    return c.transaction([&] { return rb::tags_changed_since(c, rb::reloaded_at(c)); });
  });
  status.written_at = co_await async::blocking([&] { return rb::written_at(path); });
  state.export_state->read([&](const LastExport& last) {
    status.error = last.error;
    status.tracks = last.tracks;
    status.playlists = last.playlists;
  });
  status.auto_export = state.config->rekordbox.auto_export;
  co_return status;
}

}  // namespace morvel::rekordbox_api
