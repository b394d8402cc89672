#pragma once
// The taxonomy endpoints: the view, the family, genre and label edits with their dry runs, the
// energy refusals; the commit that makes an edit effective (code moves, label rewrites, the save
// of taxonomy.toml, installing, events) and the retag jobs; and the taxonomy.toml watcher.
//
// Every edit and the watcher run under one edit lock, from reading taxonomy.toml to installing
// the result, so no edit is lost and a hand edit on disk is the base of the next API edit.
// Lock order: edit lock, tag-write permit, database.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "jobs/job.hpp"
#include "morvel_core/taxonomy.hpp"
#include "morvel_core/watch.hpp"

namespace morvel::state {
class AppState;
}

namespace morvel::taxonomy_api {

using TaxonomyPtr = std::shared_ptr<const morvel_core::taxonomy::Taxonomy>;

// The query of the edits that can be tried first.
struct ChangeQuery {
  bool dry_run = false;
  std::optional<std::string> replace_with;
};
void from_query(http::QueryReader& q, ChangeQuery& out);

// The reply of every edit and dry run.
struct TaxonomyChange {
  morvel_core::taxonomy::TaxonomyView taxonomy;
  std::uint32_t affected = 0;
  std::optional<jobs::Job> job;
};
void to_json(nlohmann::ordered_json& j, const TaxonomyChange& c);

// One statement moving tracks off a genre code, its values bound as ?1, ?2, ... (null for none).
struct CodeMove {
  std::string sql;
  std::vector<std::optional<std::string>> params;
};

// The taxonomy operation of an edit, run on `base` (the taxonomy as taxonomy.toml holds it): it
// validates the edit, saves taxonomy.toml and returns the new taxonomy, or throws TaxonomyError.
using SaveStep = std::function<TaxonomyPtr(const morvel_core::taxonomy::Taxonomy& base)>;

// What an edit changes besides the file.
struct EditPlan {
  std::vector<CodeMove> moves;
  std::vector<std::string> retag;       // library tracks whose files are written again
  std::vector<std::string> tags_to_drop;  // label words the job takes out of Comments
  // A label renamed (old, new) or deleted (old, none) in every track's labels.
  std::optional<std::pair<std::string, std::optional<std::string>>> label_rename;
};

// The base of an edit: taxonomy.toml as it is on disk, or the taxonomy in use when there is no
// file. Throws TaxonomyError (Read, Parse) when the file does not load.
TaxonomyPtr disk_taxonomy(TaxonomyPtr in_use);

// Makes an edit effective, all or nothing: in one transaction the code moves and the label
// rewrite run, the save step saves taxonomy.toml, and the transaction commits (a failed commit
// puts the old file back). Then the new taxonomy is installed and the events published, and a
// retag job is started for the plan's tracks (the label rewrite's library tracks join them).
// Call it holding the edit lock. Throws ApiError.
boost::asio::awaitable<TaxonomyChange> commit_dropping(const state::AppState& state, TaxonomyPtr base, SaveStep save,
                                                       EditPlan plan);
boost::asio::awaitable<TaxonomyChange> commit(const state::AppState& state, TaxonomyPtr base, SaveStep save,
                                              std::vector<CodeMove> moves, std::vector<std::string> retag);
boost::asio::awaitable<TaxonomyChange> retag_label(const state::AppState& state, TaxonomyPtr base, SaveStep save,
                                                   std::string old_tag, std::optional<std::string> new_tag);

// Puts `next` in place of the taxonomy in use; when its aliases differ from those it replaces,
// moves tracks from old codes to their new ones (a failure there is logged, not thrown). The one
// installing routine of edits and the watcher; call it holding the edit lock.
boost::asio::awaitable<void> install(const state::AppState& state, TaxonomyPtr next);

// Families, genres (styles included), labels and aliases equal, item by item.
bool same_content(const morvel_core::taxonomy::Taxonomy& a, const morvel_core::taxonomy::Taxonomy& b);

// The genre codes of a family's genres, in taxonomy order.
std::vector<std::string> tracks_in_family(const morvel_core::taxonomy::Taxonomy& tax, const std::string& family);

// ---- Handlers ----
boost::asio::awaitable<http::Response> get(http::Request& req);
boost::asio::awaitable<http::Response> add_family(http::Request& req);
boost::asio::awaitable<http::Response> update_family(http::Request& req);
boost::asio::awaitable<http::Response> delete_family(http::Request& req);
boost::asio::awaitable<http::Response> add_genre(http::Request& req);
boost::asio::awaitable<http::Response> update_genre(http::Request& req);
boost::asio::awaitable<http::Response> delete_genre(http::Request& req);
boost::asio::awaitable<http::Response> add_energy(http::Request& req);
boost::asio::awaitable<http::Response> update_energy(http::Request& req);
boost::asio::awaitable<http::Response> delete_energy(http::Request& req);
boost::asio::awaitable<http::Response> add_label(http::Request& req);
boost::asio::awaitable<http::Response> update_label(http::Request& req);
boost::asio::awaitable<http::Response> delete_label(http::Request& req);

// ---- The taxonomy.toml watcher ----

// Watching stops and the task ends when the handle goes (or the shutdown flag is set).
class WatchHandle {
 public:
  struct Impl;
  explicit WatchHandle(std::shared_ptr<Impl> impl);
  WatchHandle(WatchHandle&&) noexcept;
  WatchHandle& operator=(WatchHandle&&) noexcept;
  ~WatchHandle();

 private:
  std::shared_ptr<Impl> impl_;
};

// Watches the taxonomy's file and starts the reloading task on the caller's executor. Throws
// morvel_core::watch::WatchError when the watch can't be set up.
boost::asio::awaitable<WatchHandle> watch(const state::AppState& state);

}  // namespace morvel::taxonomy_api
