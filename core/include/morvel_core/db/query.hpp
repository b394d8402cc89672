#pragma once
// Track lists, searches, filters, sorts and counts over the tracks table.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/db/track.hpp"

namespace morvel_core::db {

// A filter value that cannot be turned into a query (a bad number, too many values). what() is a
// sentence for the user; key() names the query key it concerns.
class QueryError : public std::runtime_error {
 public:
  QueryError(std::string key, const std::string& message) : std::runtime_error(message), key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// The filter, sort and page of a track list, as read from a query string. Every key is optional.
struct TrackQuery {
  std::optional<std::string> q;
  std::optional<std::string> role;
  std::optional<std::string> folder;
  std::optional<std::string> batch;  // "" selects tracks without a batch
  std::optional<std::string> state;  // "all" lifts every state and visibility condition
  std::optional<std::string> genre;  // codes separated by commas
  // Codes the server took from the taxonomy (a family's genres); when set they replace `genre`,
  // each matching itself and, without a dot, its styles. Any number: they don't come from a user.
  std::optional<std::vector<std::string>> genre_codes;
  std::optional<std::string> family;  // turned into `genre` by the caller
  std::optional<std::string> scale;   // likewise, when `family` is absent
  std::optional<std::int32_t> energy;
  std::optional<std::string> energies;  // numbers separated by commas
  std::optional<std::int32_t> energy_gte;
  std::optional<std::int32_t> rating_gte;
  std::optional<bool> liked;
  std::optional<bool> untagged;
  std::optional<std::string> label;  // tags separated by commas; "-" selects tracks without labels
  std::optional<std::string> sort;   // artist, title, batch, added, crate; anything else: newest first
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
  // Track ids separated by commas: the page is those of them the filter selects, in its order,
  // instead of `limit` and `offset`; the total is still the whole filter's. At most max_page_ids.
  std::optional<std::string> ids;
  // With sort "added": the page starts after this row of the order, named by its added time and its
  // path joined by a colon (what `Added::of` gives), instead of after `offset` rows. Rows that come
  // or go before it while a list is read in pages move no later page. Read by list_tracks only.
  std::optional<std::string> after;
  // (genre code, position) pairs for the "crate" sort; never read from a query string.
  std::vector<std::pair<std::string, std::uint32_t>> genre_positions;

  // Reads the keys of a decoded query string; unknown keys are ignored. A value that does not
  // parse as its key's type, or a key given twice, throws QueryError.
  static TrackQuery from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
};

// At most this many values in one list of a filter (genre codes, energies, labels, search words).
inline constexpr std::size_t max_filter_values = 100;
// At most this many bytes in one search word.
inline constexpr std::size_t max_search_word = 1000;
// The page size without a limit, and the largest page.
inline constexpr std::uint32_t default_page = 500;
inline constexpr std::uint32_t max_page = 5000;
// A row's place in the "added" order: the time it was kept (else first seen), newest first, then
// its path. Its text (`text`, `parse`) is the value of `after`.
struct Added {
  std::int64_t at = 0;
  std::string path;
  static Added of(const Track& t) { return {t.kept_at.value_or(t.first_seen_at), t.path}; }
  std::string text() const;
  // Throws QueryError (key "after") for a text that is no time, a colon and a path.
  static Added parse(std::string_view text);
};

// At most this many ids in `ids`.
inline constexpr std::size_t max_page_ids = 1000;
// Throws QueryError for `ids` naming more than max_page_ids.
void check_ids(const TrackQuery& q);
// Throws QueryError for `after` without sort "added", or that Added::parse refuses.
void check_after(const TrackQuery& q);

// The rows that the default visibility hides: Inbox originals of kept tracks and discarded files.
// Paths are unique, so naming the rows by rowid is the same as naming them by path, and much
// cheaper to test for every row of a large table.
inline constexpr std::string_view hidden_rows =
    "SELECT t.rowid AS id FROM tracks s JOIN tracks t ON t.path = s.source_path WHERE s.source_path IS NOT NULL "
    "UNION SELECT t.rowid FROM discarded_files d JOIN tracks t ON t.path = d.path";

// A WHERE clause ("" or "WHERE " and conditions joined by " AND ") and its parameters, ?1 first.
struct Filter {
  std::string clause;
  std::vector<std::string> params;
  // With the default visibility: the clause without the hidden-rows condition (same parameters),
  // so counts can be taken as (all rows) minus (hidden rows) instead of testing every row.
  bool hides_rows = false;
  std::string unhidden_clause;
  // The clause holds a text search, which has to read every row.
  bool searches = false;
};

// Throws QueryError for a list with more than max_filter_values values or a search word longer
// than max_search_word bytes. A search ("q") calls the SQL function morvel_contains, which init
// registers on the connection.
Filter track_filter(const TrackQuery& query);

// Appends value to params and template to conditions with every "?" numbered as that parameter.
void add_condition(std::vector<std::string>& conditions, std::vector<std::string>& params,
                   std::string_view condition_template, std::string value);

// The condition that a track's genre_code matches the code bound at the placeholder ("?1"): the
// code itself, and for a code without a dot also every style of it. Compares exactly, so no
// character of the code acts as a wildcard.
std::string genre_match(std::string_view placeholder);

TrackPage list_tracks(Connection& conn, const TrackQuery& query);
std::vector<CodeCount> code_counts(Connection& conn, const TrackQuery& query);
std::vector<Batch> list_batches(Connection& conn);
// "untriaged" is left 0 for the caller to fill.
FolderCounts folder_counts(Connection& conn, std::string_view folder);
// Moves tracks from each old genre code to its new one (exact codes only); each update commits on
// its own. Returns the number of rows changed.
std::int64_t apply_aliases(Connection& conn, const std::map<std::string, std::string>& aliases);

}  // namespace morvel_core::db
