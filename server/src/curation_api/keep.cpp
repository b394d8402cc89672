// Keep: plan, then per track the file step (with the release art) and its record, each noted in
// the transfers journal first; the delayed tag writing once the undo window has passed.

#include <utility>

#include <fmt/format.h>

#include "async/spawn.hpp"
#include "curation_api/busy_ids.hpp"
#include "curation_api/common.hpp"
#include "curation_api/curation_api.hpp"
#include "curation_api/id_list.hpp"
#include "curation_api/run_to_end.hpp"
#include "events/change.hpp"
#include "http/api_error.hpp"
#include "morvel_core/curation.hpp"
#include "morvel_core/ids.hpp"
#include "morvel_core/log.hpp"

namespace morvel::curation_api {
namespace {

namespace asio = boost::asio;
namespace curation = morvel_core::curation;
namespace db = morvel_core::db;
namespace log = morvel_core::log;

asio::awaitable<KeepResult> run_keep(state::AppState state, std::vector<std::string> requested, std::string batch) {
  BusyIds busy(state.busy, requested);
  const auto& config = *state.config;
  auto plan = co_await state.db(
      [&](db::Connection& c) { return curation::plan_keep(c, config, busy.ids(), batch); });

  KeepResult result{morvel_core::ids::new_id(), batch, {}, std::move(plan.failed)};
  std::vector<std::string> planned_ids;
  for (const auto& planned : plan.planned) planned_ids.push_back(planned.id);
  // Where the tracks were, for the event: their Inbox releases.
  const auto before = co_await events::read_touched(state, std::move(planned_ids));
  bool created_folder = false;
  const auto keep_path = config.keep_folder().path;
  const auto art_dir = state.data_dir / "art";
  for (auto& planned : plan.planned) {
    std::string transfer_id;
    try {
      transfer_id = co_await state.db([&](db::Connection& c) {
        return curation::note_keep_started(c, config, planned, result.undo_token, unix_now());
      });
    } catch (const std::exception& e) {
      result.failed.push_back({planned.id, e.what()});
      continue;
    }

    curation::PerformedKeep performed;
    try {
      performed = co_await async::blocking([&] {
        save_release_art(config, planned, art_dir);
        morvel_core::transfer::RealFs fs;
        return curation::perform_keep(fs, config, planned);
      });
    } catch (const std::exception& e) {
      performed = {std::nullopt, e.what()};
    }
    if (!performed.ok()) {
      result.failed.push_back({planned.id, performed.error});
      co_await drop_release_art(state, planned.id);
      try {
        co_await state.db([&](db::Connection& c) {
          curation::note_keep_failed(c, transfer_id, performed.error, unix_now());
        });
      } catch (const std::exception&) {
        // The next start finds nothing at the destination and marks it then.
      }
      planned.reservation.reset();
      continue;
    }
    if (performed.created_dir) created_folder = true;

    const auto tax = state.tax();
    std::optional<std::string> record_error;
    try {
      co_await state.db([&](db::Connection& c) {
        c.transaction([&] {
          const auto now = unix_now();
          curation::apply_keep(c, config, *tax, planned, batch, result.undo_token, performed.created_dir, now);
          // The kept track's tags are owed from here, due once the undo window has passed.
          curation::owe_tag_writes(c, curation::kept_tracks_to_tag(c, result.undo_token, {planned.id}),
                                   {now + state.keep_tag_delay.count(), result.undo_token, std::nullopt, {}});
        });
      });
      result.kept.push_back({planned.id, curation::rel_string(planned.to, keep_path)});
    } catch (const std::exception& e) {
      record_error = e.what();
    }
    if (record_error) {
      // The file step is taken back, so that a kept file never lies in the library unrecorded.
      log::error(k_component, "kept, but couldn't record it", {{"track", planned.id}, {"error", *record_error}});
      std::string text;
      try {
        text = co_await async::blocking([&] {
          morvel_core::transfer::RealFs fs;
          return curation::revert_keep(fs, config, planned, performed.created_dir, *record_error);
        });
      } catch (const std::exception& e) {
        text = *record_error + "; " + e.what();
      }
      result.failed.push_back({planned.id, text});
      co_await drop_release_art(state, planned.id);
      try {
        co_await state.db([&](db::Connection& c) { curation::note_keep_failed(c, transfer_id, text, unix_now()); });
      } catch (const std::exception&) {
        // Put right at the next start from what is on disk.
      }
    }
    planned.reservation.reset();
  }
  busy.release();

  if (created_folder) state.publish(events::Event::batch_created(batch));
  if (!result.kept.empty()) {
    std::vector<std::string> kept_ids;
    for (const auto& k : result.kept) kept_ids.push_back(k.id);
    co_await events::publish_change(state, "keep", std::move(kept_ids), before);
    async::spawn_task(co_await asio::this_coro::executor,
                      write_tags_after_undo(state, result.undo_token, state.keep_tag_delay), std::string(k_component));
  }
  log::info(k_component, "keep", {{"batch", batch}, {"kept", result.kept.size()}, {"failed", result.failed.size()}});
  co_return result;
}

}  // namespace

asio::awaitable<http::Response> keep(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  auto body = co_await req.json<KeepRequest>();
  // A name that can't be one folder inside the keep folder is the request's fault, before any work.
  if (body.batch && !curation::is_folder_name(*body.batch)) {
    throw http::ApiError(400, "invalid",
                         fmt::format("\"{}\" can't be a batch folder: give one folder name, without \"/\"", *body.batch));
  }
  std::string batch = body.batch ? std::move(*body.batch) : curation::today_batch(*state.config);
  const auto result = co_await run_to_end(run_keep(state, distinct_ids(std::move(body.ids)), std::move(batch)));
  co_return http::json(nlohmann::ordered_json(result));
}

asio::awaitable<void> write_tags_after_undo(state::AppState state, std::string undo_token,
                                            std::chrono::seconds delay) {
  if (!co_await sleep_unless_shutdown(state, delay)) co_return;
  // Under the tag-write permit, which an undo holds from its check to its record and its word to
  // the writer: the tracks read here are either undone already (and not queued) or queued before
  // that undo tells the writer to drop them.
  const auto permit = co_await state.tag_write->acquire();
  std::vector<std::string> due;
  try {
    due = co_await state.read([&](db::Connection& c) { return curation::owed_keep_tags(c, undo_token); });
  } catch (const std::exception& e) {
    // The writes stay owed in the database: the next start queues them.
    log::warn(k_component, "couldn't read the kept tracks to queue their tag writes",
              {{"undo_token", undo_token}, {"error", e.what()}});
    co_return;
  }
  for (auto& id : due) state.request_tag_write(std::move(id));
}

}  // namespace morvel::curation_api
