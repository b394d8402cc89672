#include "scan_worker/scan_worker.hpp"

#include "scan_worker/changed_rows.hpp"

#include <chrono>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "async/blocking.hpp"
#include "async/spawn.hpp"
#include "async/timers.hpp"
#include "events/change.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/log.hpp"
#include "state/app_state.hpp"
#include "upkeep/heap.hpp"

namespace morvel::scan_worker {

namespace {

namespace log = morvel_core::log;
namespace scanner = morvel_core::scanner;
using namespace std::chrono_literals;

constexpr std::string_view k_component = "morvel::scan_worker";
constexpr auto k_quiet = 2s;

boost::asio::awaitable<void> requeue_later(state::AppState state, std::string name, std::chrono::seconds delay) {
  co_await async::first_of(async::sleep_for(delay), state.shutdown->wait());
  if (!state.shutdown->is_set()) state.scan_tx->send(name);
}

// The next name, or none when the queue closed or the server is shutting down.
boost::asio::awaitable<std::optional<std::string>> next_name(const state::AppState& state, state::NameQueue& rx) {
  auto r = co_await async::first_of(rx.receive(), state.shutdown->wait());
  if (!r.first) co_return std::nullopt;
  co_return std::move(*r.first);
}

boost::asio::awaitable<void> run(state::AppState state, std::shared_ptr<state::NameQueue> rx) {
  for (;;) {
    auto first = co_await next_name(state, *rx);
    if (!first) co_return;
    std::set<std::string> pending{std::move(*first)};
    for (;;) {
      auto more = co_await async::first_of(async::with_timeout(rx->receive(), k_quiet), state.shutdown->wait());
      if (!more.first) co_return;                  // shutting down
      if (!*more.first || !**more.first) break;  // quiet for 2 s, or the queue closed
      pending.insert(std::move(***more.first));
    }
    for (const auto& name : pending) {
      if (state.shutdown->is_set()) co_return;
      try {
        co_await scan_one(state, name);
      } catch (const std::exception& e) {
        log::error(k_component, "scan pass failed", {{"folder", name}, {"error", e.what()}});
      }
    }
  }
}

// A folder not scanned since start-up is compared with an empty report: an unchanged library
// found again at start-up is no news, so nothing downstream (the automatic export) is woken. A
// scan that wrote no row (a file the tag writer wrote has the stamp the writer recorded) is news
// only when the folder's settling or partial files changed.
bool worth_telling(const std::optional<scanner::ScanReport>& before, const scanner::ScanReport& r) {
  const scanner::ScanReport last = before.value_or(scanner::ScanReport{});
  return last.settling != r.settling || last.partial != r.partial || !r.changed.empty() || r.changed_unnamed;
}

}  // namespace

void spawn(const boost::asio::any_io_executor& ex, const state::AppState& state, std::shared_ptr<state::NameQueue> rx) {
  for (const auto& f : state.config->folders) state.scan_tx->send(f.name);
  async::spawn_task(ex, run(state, std::move(rx)), std::string(k_component));
}

boost::asio::awaitable<void> scan_one(const state::AppState& state, const std::string& name) {
  const morvel_core::config::Folder* folder = state.config->folder(name);
  if (folder == nullptr) co_return;
  const auto started = std::chrono::steady_clock::now();
  const auto tax = state.tax();
  scanner::ScanReport report;
  try {
    // The walk needs no database; each part of the scan then takes a turn on the writer of its
    // own, so that edits and keeps go in between the parts of a long scan.
    scanner::FolderScanner scan(*state.config, tax.get(), *folder, std::chrono::system_clock::now());
    co_await async::blocking([&] { scan.walk(); });
    for (bool done = false; !done;) {
      if (state.shutdown->is_set()) co_return;  // the rest of the folder waits for the next start
      done = co_await state.db([&](morvel_core::db::Connection& c) { return scan.step(c); });
    }
    report = scan.report();
  } catch (const morvel_core::db::DbError& e) {
    log::error(k_component, "scan failed", {{"folder", name}, {"error", e.what()}});
    co_return;
  } catch (const std::exception& e) {
    log::error(k_component, "scan task panicked", {{"folder", name}, {"error", e.what()}});
    co_return;
  } catch (...) {
    log::error(k_component, "scan task panicked", {{"folder", name}, {"error", "unknown failure"}});
    co_return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // What the scan held (its walked files, the rows it compared them with, the tags it read) lies
  // free in the arenas of whichever pool threads ran its parts: given back now, so that every full
  // rescan doesn't leave the heap larger than the one before.
  co_await async::blocking([] { upkeep::give_back_heap(); });
  const auto before = state.scan_results->read([&](const auto& m) -> std::optional<scanner::ScanReport> {
    const auto it = m.find(name);
    return it == m.end() ? std::nullopt : std::optional<scanner::ScanReport>(it->second);
  });
  if (report.probed == 0 && report.unreadable == 0 && report.missing == 0 && before) {
    if (report.unchanged == 0) {
      log::debug(k_component, "scanned, nothing read",
                 {{"folder", name}, {"seen", report.seen}, {"settling", report.settling}, {"ms", ms}});
    } else {
      log::debug(k_component, "scanned, nothing changed",
                 {{"folder", name}, {"seen", report.seen}, {"unchanged", report.unchanged},
                  {"settling", report.settling}, {"ms", ms}});
    }
  } else {
    log::info(k_component, "scanned",
              {{"folder", name}, {"seen", report.seen}, {"probed", report.probed}, {"settling", report.settling},
               {"unreadable", report.unreadable}, {"missing", report.missing}, {"ms", ms}});
  }
  if (report.settling > 0) {
    const auto delay = std::chrono::seconds(static_cast<std::int64_t>(folder->settle_seconds) + 1);
    async::spawn_task(co_await boost::asio::this_coro::executor, requeue_later(state, name, delay),
                      std::string(k_component));
  }
  // A file read again as its row says is no news, but a write owed for its track is made now.
  for (const auto& id : report.owed_unchanged) state.request_tag_write(id);
  state.scan_results->with([&](auto& m) { m.insert_or_assign(name, report); });
  if (worth_telling(before, report)) {
    events::Touched where;
    where.folders.insert(name);
    where.batches_known = false;  // any track of the folder may have come, gone or changed
    std::optional<std::vector<std::string>> ids;
    if (!report.changed_unnamed) {
      try {
        auto rows = co_await state.read([&](morvel_core::db::Connection& c) { return changed_rows(c, report.changed); });
        for (auto& id : rows.owed) state.request_tag_write(std::move(id));
        ids = std::move(rows.ids);
      } catch (const std::exception& e) {
        log::warn(k_component, "couldn't name the rows a scan changed", {{"folder", name}, {"error", e.what()}});
      }
    }
    if (ids) {
      co_await events::publish_change(state, std::string("scan"), std::move(*ids), std::move(where));
    } else {
      co_await events::publish_change(state, std::string("scan"), std::move(where));
    }
  }
}

}  // namespace morvel::scan_worker
