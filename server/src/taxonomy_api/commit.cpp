// Making a taxonomy edit effective: code moves, label rewrite and the new text of taxonomy.toml
// committed together (the file follows the commit), then the install, the events and the retag job.

#include <algorithm>
#include <filesystem>

#include "async/blocking.hpp"
#include "morvel_core/curation.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/durable_write.hpp"
#include "morvel_core/ids.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/taxonomy/saved_edit.hpp"
#include "state/app_state.hpp"
#include "taxonomy_api/editing.hpp"
#include "taxonomy_api/retag.hpp"
#include "unix_now.hpp"

namespace morvel::taxonomy_api {

namespace {

namespace db = morvel_core::db;
namespace tx = morvel_core::taxonomy;
namespace dw = morvel_core::durable_write;

void run_move(db::Connection& conn, const CodeMove& move) {
  auto st = conn.prepare(move.sql);
  for (std::size_t i = 0; i < move.params.size(); ++i) st.bind(static_cast<int>(i + 1), move.params[i]);
  if (st.step()) throw db::DbError(1, "a code move returned rows", move.sql);
}

struct Saved {
  TaxonomyPtr next;
  std::vector<std::string> retag;  // the tracks whose tags the change rewrites
};

}  // namespace

boost::asio::awaitable<void> install(const state::AppState& state, TaxonomyPtr next) {
  const TaxonomyPtr previous = state.tax();
  state.set_tax(next);
  if (previous->aliases() == next->aliases()) co_return;
  try {
    co_await state.db([&](db::Connection& c) { return db::apply_aliases(c, next->aliases()); });
  } catch (const std::exception& e) {
    morvel_core::log::warn(k_component, "couldn't move tracks to their new codes", {{"error", e.what()}});
  }
}

boost::asio::awaitable<TaxonomyChange> commit_dropping(const state::AppState& state, TaxonomyPtr base, SaveStep save,
                                                       EditPlan plan) {
  // No tag write runs between the database change and the install: each sees both old or both new.
  auto permit = co_await state.tag_write->acquire();
  Saved saved;
  const std::string job_id = morvel_core::ids::new_id();
  try {
    saved = co_await state.db([&](db::Connection& c) {
      const auto old_text = dw::read_if_exists(base->file());
      Saved s;
      // The edit is checked and built first; the database change and the new text then commit
      // together, and taxonomy.toml follows the commit (a crash in between is completed at start).
      s.next = save(*base->unsaved());
      tx::save_with_database(c, base->file(), old_text, s.next->text(), [&] {
        for (const auto& move : plan.moves) run_move(c, move);
        s.retag = plan.retag;
        if (plan.label_rename) {
          for (auto& id : morvel_core::curation::rename_label(c, plan.label_rename->first, plan.label_rename->second)) {
            if (std::find(s.retag.begin(), s.retag.end(), id) == s.retag.end()) s.retag.push_back(std::move(id));
          }
        }
        // The retag job's writes are owed from the same commit, so a stop never loses its rest.
        if (!s.retag.empty()) {
          const auto now = unix_now();
          morvel_core::curation::owe_tag_writes(c, s.retag, {now, std::nullopt, job_id, plan.tags_to_drop});
          morvel_core::curation::note_job_started(
              c, {job_id, "retag", static_cast<std::uint32_t>(s.retag.size()), 0}, now);
        }
      });
      return s;
    });
  } catch (const tx::TaxonomyError& e) {
    throw api_error(e);
  } catch (const http::ApiError&) {
    throw;
  } catch (const std::exception& e) {
    throw http::internal_error(e);
  }
  co_await install(state, saved.next);
  permit.reset();

  std::vector<std::string> retag = std::move(saved.retag);
  if (plan.label_rename) state.publish(events::Event::tracks_changed());
  state.publish(events::Event::taxonomy_updated());
  std::optional<jobs::Job> job;
  if (!retag.empty()) {
    state.publish(events::Event::tracks_changed());
    job = jobs::Job{job_id, "retag", "running", 0, static_cast<std::uint32_t>(retag.size()), 0, std::nullopt};
    job->publish(state);
    co_await start_retag(state, *job, std::move(retag), std::move(plan.tags_to_drop));
  }
  TaxonomyChange change{state.tax()->view(), job ? job->total : 0, job};
  co_return change;
}

boost::asio::awaitable<TaxonomyChange> commit(const state::AppState& state, TaxonomyPtr base, SaveStep save,
                                              std::vector<CodeMove> moves, std::vector<std::string> retag) {
  EditPlan plan;
  plan.moves = std::move(moves);
  plan.retag = std::move(retag);
  co_return co_await commit_dropping(state, std::move(base), std::move(save), std::move(plan));
}

boost::asio::awaitable<TaxonomyChange> retag_label(const state::AppState& state, TaxonomyPtr base, SaveStep save,
                                                   std::string old_tag, std::optional<std::string> new_tag) {
  EditPlan plan;
  plan.tags_to_drop = {old_tag};
  plan.label_rename.emplace(std::move(old_tag), std::move(new_tag));
  co_return co_await commit_dropping(state, std::move(base), std::move(save), std::move(plan));
}

bool same_content(const tx::Taxonomy& a, const tx::Taxonomy& b) {
  return a.families() == b.families() && a.genres() == b.genres() && a.labels() == b.labels() &&
         a.aliases() == b.aliases();
}

std::vector<std::string> tracks_in_family(const tx::Taxonomy& tax, const std::string& family) {
  std::vector<std::string> codes;
  for (const auto& g : tax.genres()) {
    if (g.family && *g.family == family) codes.push_back(g.code);
  }
  return codes;
}

}  // namespace morvel::taxonomy_api
