/*
 * Checks how a list request becomes SQL and which tracks, totals and counts come back. Most tests
 * fill an in-memory database, turn key and value pairs into a TrackQuery through query(), and
 * compare the ids of list_tracks with a list worked out by hand from the fixtures. Others look at
 * the generated clauses, page through a list while it changes, feed in malformed values, or change
 * rows from a second connection to a file database. The last one compares the SQL search function
 * with LIKE on generated texts. Changing a fixture shifts the expected results of several tests at
 * once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "morvel_core/db.hpp"
#include "support/temp_dir.hpp"

namespace db = morvel_core::db;
using ::testing::UnorderedElementsAreArray;

namespace db_query_test {

// Empty optionals are stored as NULL, which is how a row gets no batch, genre, artist or keep
// time. An energy of 0 and an empty labels string are stored values that the filters treat as not
// set.
struct Fixture {
  const char* id;
  const char* role;
  const char* folder;
  std::optional<std::string> batch;
  std::optional<std::string> release_dir;
  const char* state;
  std::optional<std::string> genre;
  int energy;
  int rating;
  int liked;
  const char* labels;
  std::optional<std::string> artist;
  const char* title;
  int first_seen_at;
  std::optional<int> kept_at;
  std::optional<std::string> source_path;
  int to_confirm;
};

// A small library. Default visibility shows a, b, c, d, e and s: k is the Inbox original of the
// kept a, m is missing, p pending deletion, x discarded.
const std::vector<Fixture> fixtures = {
    {"a", "library", "Lib", "20261019", {}, "ok", "HOU", 3, 5, 1, "rap vocal", "Alpha", "Zeta", 100, 5000, "/in/Rel/k.mp3", 0},
    {"b", "library", "Lib", "20261018", {}, "ok", "HOU.DEE", 4, 0, 0, "vocal", "beta", "Yak", 200, {}, {}, 0},
    {"c", "library", "Lib", {}, {}, "ok", "TEC", 0, 3, 0, "", "Gamma 100%", "Xylo_phone", 300, {}, {}, 0},
    {"d", "library", "Lib", "20261019", {}, "ok", {}, 2, 0, 0, "", {}, "Whale", 400, {}, {}, 0},
    {"e", "inbox", "In", {}, "Rel", "ok", "HOUS", 1, 0, 0, "", "Delta", "Vine", 500, {}, {}, 0},
    {"k", "inbox", "In", {}, "Rel", "ok", {}, 0, 0, 0, "", "Kappa", "Kept", 600, {}, {}, 0},
    {"m", "library", "Lib", "20261019", {}, "missing", "HOU", 3, 0, 0, "", "Mu", "Gone", 700, {}, {}, 0},
    {"p", "library", "Lib", "20261019", {}, "pending_delete", "HOU", 3, 0, 0, "", "Pi", "Going", 800, {}, {}, 0},
    {"x", "inbox", "In", {}, "Other", "ok", {}, 0, 0, 0, "", "Xi", "Thrown", 900, {}, {}, 0},
    {"s", "library", "Lib", "20261017", {}, "unreadable", "TEC", 2, 0, 0, "", "Echo", "Yacht", 1000, {}, {}, 1},
};

// Two rows depend on the exact text built here. For k it gives "/in/Rel/k.mp3", which is the
// source_path of a, and for x "/in/Other/x.mp3", which library() puts in discarded_files. If
// either stopped matching, that row would become visible.
std::string path_of(const Fixture& f) {
  if (std::string(f.role) == "inbox") return "/in/" + f.release_dir.value_or("") + "/" + f.id + ".mp3";
  return std::string("/lib/") + f.id + ".mp3";
}

db::Connection library() {
  auto c = db::Connection::open_file(":memory:");
  db::init(c);
  for (const auto& f : fixtures) {
    auto st = c.prepare(
        "INSERT INTO tracks (id, path, size, mtime, format, folder, role, batch, release_dir, state, genre_code, "
        "energy, rating, liked, labels, artist, title, first_seen_at, kept_at, source_path, to_confirm) "
        "VALUES (?1, ?2, 1, 1, 'mp3', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
    st.bind_all(f.id, path_of(f), f.folder, f.role, f.batch, f.release_dir, f.state, f.genre, f.energy, f.rating,
                f.liked, f.labels, f.artist, f.title, f.first_seen_at, f.kept_at, f.source_path, f.to_confirm);
    st.run();
  }
  c.exec("INSERT INTO discarded_files VALUES ('/in/Other/x.mp3', 1)");
  return c;
}

// Keeps the order of the page, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> ids_of(const db::TrackPage& page) {
  std::vector<std::string> out;
  for (const auto& t : page.tracks) out.push_back(t.id);
  return out;
}

db::TrackQuery query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return db::TrackQuery::from_pairs(pairs);
}

TEST(DbQuery, FiltersSelectTheRightTracks) {
  auto c = library();
  // A named state replaces the default visibility instead of narrowing it: role=inbox alone gives
  // only e, but with state=ok it also gives the hidden k and x. The default does not mean only
  // "ok" either, since the unreadable s is listed.
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> want;  // in the default order: newest first
  };
  // A genre also selects its dotted styles, so HOU finds HOU and HOU.DEE but not HOUS. Several
  // genres widen the result, while several labels narrow it: "rap, vocal" needs both.
  // untagged=true finds d, which has no genre, and c, whose energy is 0; untagged=false filters
  // nothing, unlike liked=false. Each search word must be found somewhere in the same row, so
  // "alpha whale" fails although a has one word and d the other. "/in/Rel" finds e by its path but
  // not a, because source_path is not searched.
  const std::vector<Case> cases = {
      {{}, {"s", "e", "d", "c", "b", "a"}},
      {{{"state", "all"}}, {"s", "x", "p", "m", "k", "e", "d", "c", "b", "a"}},
      {{{"state", "missing"}}, {"m"}},
      {{{"state", "ok"}, {"role", "inbox"}}, {"x", "k", "e"}},
      {{{"role", "inbox"}}, {"e"}},
      {{{"folder", "Lib"}}, {"s", "d", "c", "b", "a"}},
      {{{"batch", ""}}, {"e", "c"}},
      {{{"batch", "20261019"}}, {"d", "a"}},
      {{{"genre", "HOU"}}, {"b", "a"}},
      {{{"genre", "HOU.DEE"}}, {"b"}},
      {{{"genre", " HOU, ,TEC "}}, {"s", "c", "b", "a"}},
      {{{"genre", ",,"}}, {}},
      {{{"genre", ""}}, {}},
      {{{"genre", "HO_"}}, {}},   // "_" is no wildcard
      {{{"genre", "%"}}, {}},     // nor is "%"
      {{{"genre", "H%"}}, {}},
      {{{"genre", "hou"}}, {}},   // codes compare exactly
      {{{"energy", "3"}}, {"a"}},
      {{{"energies", "1,x,3"}}, {"e", "a"}},
      {{{"energies", " +2 , -7"}}, {"s", "d"}},
      {{{"energies", "x,,y"}}, {}},
      {{{"energy_gte", "3"}}, {"b", "a"}},
      {{{"rating_gte", "3"}}, {"c", "a"}},
      {{{"liked", "true"}}, {"a"}},
      {{{"liked", "false"}}, {"s", "e", "d", "c", "b"}},
      {{{"untagged", "true"}}, {"s", "d", "c"}},
      {{{"untagged", "false"}}, {"s", "e", "d", "c", "b", "a"}},
      {{{"label", "-"}}, {"s", "e", "d", "c"}},
      {{{"label", "vocal"}}, {"b", "a"}},
      {{{"label", "rap, vocal"}}, {"a"}},
      {{{"label", "voc"}}, {}},
      {{{"label", "Vocal"}}, {}},
      {{{"q", "alpha"}}, {"a"}},
      {{{"q", "  ZETA   alp "}}, {"a"}},
      {{{"q", "alpha whale"}}, {}},
      {{{"q", "/in/Rel"}}, {"e"}},
      // "%" and "_" are removed from each word before it is looked for: never wildcards, never
      // matched as themselves.
      {{{"q", "100%"}}, {"c"}},
      {{{"q", "100_"}}, {"c"}},
      {{{"q", "Xylo_"}}, {"c"}},
      {{{"q", "xylo%"}}, {"c"}},
      {{{"q", "%xy_lo"}}, {"c"}},
      {{{"q", "_al%pha zeta"}}, {"a"}},
      {{{"q", "g%a"}}, {"c"}},         // "ga", in "Gamma"
      {{{"q", "xylo_phone"}}, {}},     // "xylophone" is not in "Xylo_phone"
      {{{"q", "%gam_ma% 100%%"}}, {"c"}},
      {{{"q", "%"}}, {"s", "e", "d", "c", "b", "a"}},  // an emptied word matches every row
      {{{"q", "%% __ alpha"}}, {"a"}},
      {{{"q", "_ %"}}, {"s", "e", "d", "c", "b", "a"}},
      {{{"q", "zeta ALPHA rap"}}, {}},                     // labels are not searched
      {{{"q", "Gamma 100"}}, {"c"}},
      {{{"q", "lib/a"}}, {"a"}},
      {{{"role", "library"}, {"genre", "TEC"}, {"untagged", "true"}}, {"s", "c"}},
  };
  for (const auto& tc : cases) {
    const auto page = db::list_tracks(c, query(tc.pairs));
    std::string name;
    for (const auto& [k, v] : tc.pairs) name += k + "=" + v + " ";
    EXPECT_EQ(ids_of(page), tc.want) << name;
    // No case sets a limit, so the total has to equal the number of rows returned.
    EXPECT_EQ(page.total, tc.want.size()) << name;
  }
}

TEST(DbQuery, SortOrdersAndPages) {
  auto c = library();
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::pair<std::string, std::uint32_t>> positions;
    std::vector<std::string> want;
  };
  // Artists sort without regard to case, with the missing artist of d first. For "added" the keep
  // time replaces the first-seen time, so a moves from 100 to 5000 and leads. With TEC at 0 and
  // HOU at 1, c and s go before a; e, whose code HOUS has no position, follows, and d, without a
  // genre, stays last. Unknown sort names, "ARTIST" in capitals among them, fall back to the
  // default order. Offset 4 in the artist order skips d, a, b and e, leaving s and c.
  const std::vector<Case> cases = {
      {{{"sort", "artist"}}, {}, {"d", "a", "b", "e", "s", "c"}},
      {{{"sort", "title"}}, {}, {"e", "d", "c", "s", "b", "a"}},
      {{{"sort", "batch"}}, {}, {"d", "a", "b", "s", "e", "c"}},
      {{{"sort", "added"}}, {}, {"a", "s", "e", "d", "c", "b"}},
      {{{"sort", "crate"}}, {}, {"a", "b", "e", "c", "s", "d"}},
      {{{"sort", "crate"}}, {{"TEC", 0}, {"HOU", 1}}, {"c", "s", "a", "b", "e", "d"}},
      {{{"sort", "crate"}, {"genre", "TEC"}}, {{"HOU", 0}, {"TEC", 7}}, {"c", "s"}},
      {{{"sort", "nonsense'; DROP TABLE tracks; --"}}, {}, {"s", "e", "d", "c", "b", "a"}},
      {{{"sort", "ARTIST"}}, {}, {"s", "e", "d", "c", "b", "a"}},
      {{{"limit", "2"}, {"offset", "1"}}, {}, {"e", "d"}},
      {{{"sort", "artist"}, {"limit", "2"}, {"offset", "4"}}, {}, {"s", "c"}},
      {{{"limit", "0"}}, {}, {}},
      {{{"offset", "4294967295"}}, {}, {}},
  };
  for (const auto& tc : cases) {
    auto q = query(tc.pairs);
    // Positions are set on the parsed query, since the request pairs in these cases carry none.
    q.genre_positions = tc.positions;
    const auto page = db::list_tracks(c, q);
    std::string name;
    for (const auto& [k, v] : tc.pairs) name += k + "=" + v + " ";
    EXPECT_EQ(ids_of(page), tc.want) << name;
    // The total counts what the filter selects, whatever the limit and offset: limit=0 returns no
    // rows but still reports 6. Only the TEC case has a genre, and it selects c and s.
    EXPECT_EQ(page.total, q.genre ? 2u : 6u) << name;
  }
}

TEST(DbQuery, PageSizeDefaultsTo500AndIsCappedAt5000) {
  auto c = db::Connection::open_file(":memory:");
  db::init(c);
  c.transaction([&] {
    auto st = c.prepare(
        "INSERT INTO tracks (id, path, size, mtime, format, folder, role, first_seen_at) "
        "VALUES (?1, ?2, 1, 1, 'mp3', 'F', 'library', ?3)");
    // 100 rows more than the cap, so the capped page of 5,000 and the total of 5,100 cannot be
    // confused.
    for (int i = 0; i < 5100; ++i) {
      st.bind_all("id" + std::to_string(i), "/p/" + std::to_string(i), i);
      st.run();
      // The statement has to be reset before the next round can bind new values to it.
      st.reset();
    }
  });
  EXPECT_EQ(db::list_tracks(c, {}).tracks.size(), 500u);
  const auto big = db::list_tracks(c, query({{"limit", "10000"}}));
  EXPECT_EQ(big.tracks.size(), 5000u);
  EXPECT_EQ(big.total, 5100u);
}

TEST(DbQuery, AfterPagesTheAddedOrderWhateverComesOrGoesBeforeIt) {
  auto c = db::Connection::open_file(":memory:");
  db::init(c);
  // Twelve rows, three to each added time (a keep's or a first scan's second), one kept later.
  auto add = [&](const std::string& id, std::int64_t seen, std::optional<std::int64_t> kept) {
    auto st = c.prepare(
        "INSERT INTO tracks (id, path, size, mtime, format, folder, role, first_seen_at, kept_at, artist) "
        "VALUES (?1, ?2, 1, 1, 'mp3', 'F', 'library', ?3, ?4, 'Band')");
    st.bind_all(id, "/p/" + id + ".mp3", seen, kept);
    st.run();
  };
  // Ids fall as times rise, so rows sharing a time are inserted in the reverse of their path
  // order, and a tie settled by insertion would show. At i = 5 the row is r06, seen at 101 but
  // kept at 900. The added order is therefore r06 first, then r00, r01, r02 at 103, r03 to r05 at
  // 102, and so on to r11.
  for (int i = 0; i < 12; ++i) add(fmt::format("r{:02}", 11 - i), 100 + i / 3, i == 5 ? std::optional<std::int64_t>(900) : std::nullopt);
  // Every row has the artist "Band", so the search selects the same rows as no search, and both
  // forms of the list must page alike.
  for (const char* search : {"", "Band"}) {
    SCOPED_TRACE(search);
    std::vector<std::pair<std::string, std::string>> base = {{"sort", "added"}};
    if (*search) base.emplace_back("q", search);
    const auto whole = [&] {
      auto pairs = base;
      pairs.emplace_back("limit", "100");
      return ids_of(db::list_tracks(c, query(pairs)));
    };
    const auto before = whole();
    // In pages of four, each after the last row read; between pages rows before the page's start
    // leave and come (a delete, a newer keep), as another client's changes do.
    std::vector<std::string> read;
    std::optional<std::string> after;
    // Twelve rows make three full pages, and the fourth comes back empty and ends the loop. The
    // bound of 10 stops a cursor that never moves forward from looping without end.
    for (int n = 0; n < 10; ++n) {
      auto pairs = base;
      pairs.emplace_back("limit", "4");
      if (after) pairs.emplace_back("after", *after);
      const auto page = db::list_tracks(c, query(pairs));
      if (page.tracks.empty()) break;
      for (const auto& t : page.tracks) read.push_back(t.id);
      // The cursor is the row's added time and path, as in "103:/p/r00.mp3". The path is needed
      // because several rows share each time.
      after = db::Added::of(page.tracks.back()).text();
      // read[1] is r00. With it hidden, a plain offset of 4 would start the second page at r04 and
      // lose r03; a cursor placed after r02 still continues with r03.
      if (n == 0) c.exec(fmt::format("UPDATE tracks SET state = 'pending_delete' WHERE id = '{}'", read[1]));
      // At 5000 the new row sorts ahead of everything, r06 at 900 included, so it belongs before
      // the pages still to be read and must not appear in them.
      if (n == 1) add(std::string("new") + search, 5000, std::nullopt);
    }
    EXPECT_EQ(read, before);
    // Both changes are undone so that the next search starts from the same twelve rows.
    c.exec(fmt::format("UPDATE tracks SET state = 'ok' WHERE id = '{}'", read[1]));
    c.exec(fmt::format("DELETE FROM tracks WHERE id = 'new{}'", search));
  }
  // With an offset, from after the named row on; the total is still the filter's.
  const auto page = db::list_tracks(c, query({{"sort", "added"}, {"after", "103:/p/r00.mp3"}, {"offset", "1"}, {"limit", "2"}}));
  // After r00 come r01 and r02 at 103, then r03 at 102. The offset passes over r01, which leaves
  // r02 and r03.
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{"r02", "r03"}));
  EXPECT_EQ(page.total, 12u);
  // Ids pick their rows whatever `after` says.
  EXPECT_EQ(ids_of(db::list_tracks(c, query({{"sort", "added"}, {"after", "0:/"}, {"ids", "r11,r00"}}))),
            (std::vector<std::string>{"r00", "r11"}));
  // The first two cursors are well formed but the sort is not "added", the only order they
  // describe. The others lack a time, have one that is not a number, lack a path, or are empty.
  // All are refused while the pairs are parsed, before a database is involved.
  for (const auto& pairs : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"after", "100:/p/r00.mp3"}},
           {{"sort", "title"}, {"after", "100:/p/r00.mp3"}},
           {{"sort", "added"}, {"after", "/p/r00.mp3"}},
           {{"sort", "added"}, {"after", "x1:/p"}},
           {{"sort", "added"}, {"after", "100:"}},
           {{"sort", "added"}, {"after", ""}}}) {
    try {
      query(pairs);
      ADD_FAILURE() << pairs.back().second << " was accepted";
    } catch (const db::QueryError& e) {
      EXPECT_EQ(e.key(), "after");
      EXPECT_NE(std::string(e.what()).find("`after`"), std::string::npos) << e.what();
    }
  }
}

TEST(DbQuery, FilterClauses) {
  const auto visible = db::track_filter({});
  EXPECT_EQ(visible.clause, "WHERE state != ?1 AND state != ?2 AND rowid NOT IN (" + std::string(db::hidden_rows) + ")");
  EXPECT_EQ(visible.params, (std::vector<std::string>{"missing", "pending_delete"}));
  EXPECT_TRUE(visible.hides_rows);
  // The same conditions without the subquery on hidden rows. Its placeholders are numbered alike,
  // so the same parameters fit both clauses.
  EXPECT_EQ(visible.unhidden_clause, "WHERE state != ?1 AND state != ?2");
  EXPECT_EQ(db::track_filter(query({{"state", "all"}})).clause, "");

  const auto f = db::track_filter(query({{"state", "all"}, {"role", "inbox"}, {"genre", "HOU,TEC"}, {"energy", "3"}}));
  // Each value gets its own numbered placeholder and stays out of the SQL text. Parameters are
  // strings, so energy is cast back to an integer in the clause.
  EXPECT_EQ(f.clause, "WHERE role = ?1 AND (" + db::genre_match("?2") + " OR " + db::genre_match("?3") +
                          ") AND energy = CAST(?4 AS INTEGER)");
  EXPECT_EQ(f.params, (std::vector<std::string>{"inbox", "HOU", "TEC", "3"}));

  for (const char* empty : {",,", "", " , "}) {
    const auto g = db::track_filter(query({{"state", "all"}, {"genre", empty}}));
    // A genre filter that names no genre must select nothing. Leaving the condition out would
    // select every track instead.
    EXPECT_EQ(g.clause, "WHERE 0") << empty;
    EXPECT_TRUE(g.params.empty());
  }
  std::vector<std::string> conds, params;
  db::add_condition(conds, params, "role = ?", "x");
  // Every "?" in one condition takes the same number, so "y" is bound once and used twice as ?2.
  db::add_condition(conds, params, "a = ? OR b = ?", "y");
  EXPECT_EQ(conds, (std::vector<std::string>{"role = ?1", "a = ?2 OR b = ?2"}));
}

TEST(DbQuery, CountsBatchesFoldersAndAliases) {
  auto c = library();
  // The sort and the limit of 1 have no effect on counts: all five groups are returned. TEC
  // appears twice because a group is a genre together with an energy, 0 for c and 2 for s.
  const auto counts = db::code_counts(c, query({{"role", "library"}, {"sort", "artist"}, {"limit", "1"}}));
  EXPECT_THAT(counts, UnorderedElementsAreArray(std::vector<db::CodeCount>{
                          {"HOU", 3, 1}, {"HOU.DEE", 4, 1}, {"TEC", 0, 1}, {"TEC", 2, 1}, {std::nullopt, 2, 1}}));
  // With the default visibility the hidden k and x (no genre, energy 0) leave no group behind.
  EXPECT_THAT(db::code_counts(c, {}),
              UnorderedElementsAreArray(std::vector<db::CodeCount>{{"HOU", 3, 1},
                                                                   {"HOU.DEE", 4, 1},
                                                                   {"TEC", 0, 1},
                                                                   {"TEC", 2, 1},
                                                                   {std::nullopt, 2, 1},
                                                                   {"HOUS", 1, 1}}));
  EXPECT_THAT(db::code_counts(c, query({{"state", "all"}, {"role", "inbox"}})),
              UnorderedElementsAreArray(std::vector<db::CodeCount>{{"HOUS", 1, 1}, {std::nullopt, 0, 2}}));

  // Newest batch first, the rows without one last. The first number is the visible tracks, so
  // 20261019 counts a and d but not m or p; the second is those that untagged=true would select,
  // here d. The inbox row e has no batch either but is not counted.
  EXPECT_EQ(db::list_batches(c), (std::vector<db::Batch>{{"20261019", "Lib", 2, 1},
                                                         {"20261018", "Lib", 1, 0},
                                                         {"20261017", "Lib", 1, 1},
                                                         {std::nullopt, "Lib", 1, 1}}));

  EXPECT_EQ(db::folder_counts(c, "Lib"), (db::FolderCounts{4, 1, 1, 0}));
  // Unlike the track list, this count includes the discarded x and the kept original k next to e.
  // Skipping "Rel" takes out e and k, and skipping "Other" takes out x.
  EXPECT_EQ(db::folder_counts(c, "In"), (db::FolderCounts{3, 0, 0, 0}));
  c.exec("INSERT INTO skipped_releases VALUES ('In', 'Rel', 1)");
  EXPECT_EQ(db::folder_counts(c, "In"), (db::FolderCounts{1, 0, 0, 0}));
  c.exec("INSERT INTO skipped_releases VALUES ('In', 'Other', 1)");
  EXPECT_EQ(db::folder_counts(c, "In"), (db::FolderCounts{}));
  EXPECT_EQ(db::folder_counts(c, "Nope"), (db::FolderCounts{}));
  // Loose files (no release folder, or an empty one) count until their "" release is skipped.
  c.exec(
      "INSERT INTO tracks (id, path, size, mtime, format, folder, role, release_dir, state, first_seen_at) VALUES "
      "('l1', '/in/l1.mp3', 1, 1, 'mp3', 'In', 'inbox', NULL, 'ok', 1), "
      "('l2', '/in/l2.mp3', 1, 1, 'mp3', 'In', 'inbox', '', 'missing', 1), "
      "('l3', '/in/S/l3.mp3', 1, 1, 'mp3', 'In', 'inbox', 'S', 'unreadable', 1)");
  EXPECT_EQ(db::folder_counts(c, "In"), (db::FolderCounts{1, 1, 1, 0}));
  c.exec("INSERT INTO skipped_releases VALUES ('In', '', 1), ('In', 'Gone', 1), ('Lib', 'S', 1)");
  // Skipping "" removes both l1, whose release folder is NULL, and l2, where it is empty. l3
  // stays, because its release "S" was skipped for Lib and not for In.
  EXPECT_EQ(db::folder_counts(c, "In"), (db::FolderCounts{0, 1, 0, 0}));
  EXPECT_EQ(db::folder_counts(c, "Lib"), (db::FolderCounts{4, 1, 1, 0}));

  // Only exact codes move; the styles of an old genre stay.
  EXPECT_EQ(db::apply_aliases(c, {{"HOU", "HSE"}, {"ZZZ", "YYY"}}), 3);  // a, m, p
  // Three rows were renamed, but m is missing and p awaits deletion, so only a is listed.
  EXPECT_EQ(ids_of(db::list_tracks(c, query({{"genre", "HSE"}}))), std::vector<std::string>{"a"});
  EXPECT_EQ(ids_of(db::list_tracks(c, query({{"genre", "HOU"}}))), std::vector<std::string>{"b"});
}

TEST(DbQuery, BadInputGivesAPageOrAClearError) {
  auto c = library();
  // Values that must never reach SQL as text, nor make SQLite fail.
  const std::vector<std::string> odd = {
      "'", "\"", "'; DROP TABLE tracks; --", "?1", "%", "_", "\\", "\x01\x02", std::string("a\0b", 3), "\xff\xfe",
      "😀", std::string(5000, 'x'), ",", "-", "all", "", " ", "NULL", "1 OR 1=1"};
  const std::vector<std::string> text_keys = {"q", "role", "folder", "batch", "state", "genre", "family",
                                              "scale", "energies", "label", "sort"};
  for (const auto& key : text_keys) {
    for (const auto& v : odd) {
      try {
        db::list_tracks(c, query({{key, v}}));
        db::code_counts(c, query({{key, v}}));
      } catch (const db::QueryError& e) {
        // Any key other than "q" has to accept every odd value and simply match what it matches.
        // An exception of another type, such as a database error, is not caught here and fails the
        // test.
        EXPECT_EQ(key, "q") << "only a too long search word is refused here: " << e.what();
      }
    }
  }
  EXPECT_EQ(db::list_tracks(c, {}).total, 6u) << "the table is intact";

  // Numbers out of their type's range are refused with a message naming the key.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"limit", "-1"}, {"offset", "-5"}, {"limit", "4294967296"}, {"energy", "99999999999"},
           {"energy_gte", "3.5"}, {"rating_gte", ""}, {"energy", "++3"}, {"liked", "yes"}, {"untagged", "1"}}) {
    try {
      query({{key, value}});
      ADD_FAILURE() << key << "=" << value << " was accepted";
    } catch (const db::QueryError& e) {
      // Here 4294967296 is one more than the largest 32-bit limit, while 4294967295 is accepted
      // further down.
      EXPECT_NE(std::string(e.what()).find("`" + key + "`"), std::string::npos) << e.what();
    }
  }
  // A known key given twice is refused instead of one value silently winning. Unknown keys are
  // ignored, so repeating them does no harm.
  EXPECT_THROW(query({{"q", "a"}, {"q", "b"}}), db::QueryError);
  EXPECT_NO_THROW(query({{"unknown", "x"}, {"unknown", "y"}}));

  // Extreme but valid numbers give a page.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"energy", "-2147483648"}, {"energy_gte", "2147483647"}, {"rating_gte", "-2147483648"},
           {"limit", "4294967295"}, {"energies", "99999999999,2147483647,-0"}}) {
    // A list is more lenient than a single value: 99999999999 is refused as `energy` but causes no
    // error inside `energies`.
    EXPECT_NO_THROW(db::list_tracks(c, query({{key, value}}))) << key;
  }

  // Long lists are refused before SQLite would refuse them.
  std::string many;
  // Counting up to and including the limit makes one value too many.
  for (std::size_t i = 0; i <= db::max_filter_values; ++i) many += "G" + std::to_string(i) + ",";
  for (const char* key : {"genre", "energies", "label", "q"}) {
    std::string value = many;
    if (std::string(key) == "q") std::replace(value.begin(), value.end(), ',', ' ');
    if (std::string(key) == "energies") value = std::string(db::max_filter_values + 1, '1');
    // Entries that are not numbers are dropped from `energies`, so "G0,G1," would never reach the
    // limit. Repeated 1s do reach it, as duplicates are counted separately.
    if (std::string(key) == "energies") {
      value.clear();
      for (std::size_t i = 0; i <= db::max_filter_values; ++i) value += "1,";
    }
    EXPECT_THROW(db::list_tracks(c, query({{key, value}})), db::QueryError) << key;
  }
  // One character over the limit is refused and a word of exactly the limit is accepted, which
  // fixes the boundary.
  EXPECT_THROW(db::list_tracks(c, query({{"q", std::string(db::max_search_word + 1, 'w')}})), db::QueryError);
  EXPECT_NO_THROW(db::list_tracks(c, query({{"q", std::string(db::max_search_word, 'w')}})));
}

TEST(DbQuery, HiddenRowsFollowEveryChange) {
  // A file is needed here because a second connection to ":memory:" would open a separate, empty
  // database.
  morvel_test::TempDir dir;
  const auto path = (dir / "morvel.db").string();
  auto c = db::open(path);
  auto add = [](db::Connection& conn, const std::string& id, const std::string& p) {
    auto st = conn.prepare(
        "INSERT INTO tracks (id, path, size, mtime, format, folder, role, first_seen_at, genre_code, energy) "
        "VALUES (?1, ?2, 1, 1, 'mp3', 'In', 'inbox', 1, 'HOU', 2)");
    st.bind_all(id, p);
    st.run();
  };
  add(c, "a", "/in/a.mp3");
  add(c, "b", "/in/b.mp3");
  EXPECT_EQ(db::list_tracks(c, {}).total, 2u);
  // The list reads in a transaction of its own and leaves none open (a write may follow).
  EXPECT_FALSE(c.in_transaction());

  // A discard through this connection is seen at once.
  c.exec("INSERT INTO discarded_files VALUES ('/in/a.mp3', 1)");
  EXPECT_EQ(ids_of(db::list_tracks(c, {})), std::vector<std::string>{"b"});
  EXPECT_EQ(db::code_counts(c, {}), (std::vector<db::CodeCount>{{"HOU", 2, 1}}));

  // So is a keep committed by another connection.
  {
    auto other = db::open(path);
    add(other, "k", "/lib/b.mp3");
    // The source_path names b's file, so b becomes a kept original and is hidden. Together with
    // the discarded a, that leaves only k.
    other.exec("UPDATE tracks SET source_path = '/in/b.mp3', role = 'library' WHERE id = 'k'");
  }
  EXPECT_EQ(ids_of(db::list_tracks(c, {})), std::vector<std::string>{"k"});

  // Inside a transaction the uncommitted state counts, and a rollback leaves nothing stale.
  EXPECT_THROW(c.transaction([&] {
                 c.exec("DELETE FROM discarded_files");
                 // Without the discard a is visible again, while b stays hidden behind k, so the
                 // list holds a and k.
                 EXPECT_EQ(db::list_tracks(c, {}).total, 2u);
                 EXPECT_TRUE(c.in_transaction());  // the caller's, neither ended nor replaced
                 EXPECT_EQ(db::code_counts(c, {}), (std::vector<db::CodeCount>{{"HOU", 2, 2}}));
                 // The exception makes transaction() roll back and then reaches EXPECT_THROW. The
                 // deleted discard returns, so a hidden set remembered from inside the transaction
                 // would now be wrong and would list a.
                 throw std::runtime_error("undo");
               }),
               std::runtime_error);
  EXPECT_EQ(ids_of(db::list_tracks(c, {})), std::vector<std::string>{"k"});
  // Both "/in/b.mp3" and "/lib/b.mp3" contain the word, so a total of 1 shows that hidden rows are
  // left out of searches too.
  EXPECT_EQ(db::list_tracks(c, query({{"q", "b.mp3"}})).total, 1u);
}

// The search function against LIKE '%word%' over each text, on generated texts: both cases of
// letters, letter-like bytes next to them in the code table, multi-byte characters, NULs inside
// texts, NULL texts, texts shorter and much longer than a word, and words taken from the texts.
TEST(DbQuery, SearchFunctionAgreesWithLike) {
  auto c = db::Connection::open_file(":memory:");
  db::init(c);
  const std::vector<std::string> units = {"a", "A", "b", "B", "z", "Z", "@", "`", "[", "{", "0", "/",
                                          "-", " ", "\xc3\xa9", "\xc3\x89", std::string(1, '\0')};
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::uint64_t seed = 42;
  auto next = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits are used because the low bits of such a generator repeat in short cycles.
    return (seed >> 33) % n;
  };
  auto text = [&](std::size_t max_units) {
    std::string t;
    // The NUL is the last unit and is within reach only when next(20) gives 0. That keeps it rare,
    // so most texts are not cut short by one.
    for (std::size_t i = next(max_units + 1); i > 0; --i) t += units[next(units.size() - (next(20) == 0 ? 0 : 1))];
    return t;
  };
  int matches = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::optional<std::string>> texts;
    for (int i = 0; i < 5; ++i) {
      if (next(8) == 0) texts.emplace_back(std::nullopt);
      else texts.emplace_back(text(i == 4 ? 80 : 20));
    }
    std::vector<std::string> words;
    for (std::size_t w = 1 + next(2); w > 0; --w) {
      std::string word;
      const auto& from = texts[next(5)];
      if (from && from->size() > 2 && next(2) == 0) {
        // at is at most size - 2, so at least two bytes remain, and the word takes between 1 and
        // 12 of them.
        const std::size_t at = next(from->size() - 1);
        word = from->substr(at, 1 + next(std::min<std::size_t>(from->size() - at, 12)));
        for (char& ch : word) {
          // Subtracting 32 turns an ASCII lower-case letter into its capital. Doing so for about
          // half of them makes words that match only if case is ignored.
          if (next(2) == 0 && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        }
      } else {
        word = text(3);
      }
      // Words hold no space and no NUL (the needle ends at its first NUL), and whole characters.
      std::erase_if(word, [](char ch) { return ch == ' ' || ch == '\0'; });
      // The cut may fall inside a two-byte character. A leading continuation byte or a trailing
      // 0xc3 is half of one and is dropped; one byte is enough, as no unit is longer than two.
      if (!word.empty() && (static_cast<unsigned char>(word.front()) & 0xc0) == 0x80) word.erase(0, 1);
      if (!word.empty() && static_cast<unsigned char>(word.back()) == 0xc3) word.pop_back();
      if (!word.empty()) words.push_back(word);
    }
    if (words.empty()) continue;
    std::string needle;
    // Builds "1 AND (text 1 OR ... text 5) AND (...)", so each word must be in at least one text.
    // ?1 is the needle, ?2 to ?6 are the texts, and words start at ?7. COALESCE turns the NULL
    // from a NULL text into "no match". The units contain neither "%" nor "_", so the words need
    // no escaping.
    std::string like = "1";
    for (std::size_t w = 0; w < words.size(); ++w) {
      if (!needle.empty()) needle += ' ';
      needle += words[w];
      like += " AND (0";
      for (int t = 0; t < 5; ++t) like += fmt::format(" OR COALESCE(?{} LIKE '%' || ?{} || '%', 0)", t + 2, 7 + w);
      like += ")";
    }
    auto st = c.prepare(fmt::format("SELECT morvel_contains(?1, ?2, ?3, ?4, ?5, ?6), ({}) AND "
                                    "(?2 IS NOT NULL OR ?3 IS NOT NULL OR ?4 IS NOT NULL OR ?5 IS NOT NULL OR ?6 IS NOT NULL)",
                                    like));
    st.bind(1, needle);
    for (int t = 0; t < 5; ++t) st.bind(t + 2, texts[static_cast<std::size_t>(t)]);
    for (std::size_t w = 0; w < words.size(); ++w) st.bind(static_cast<int>(7 + w), words[w]);
    ASSERT_TRUE(st.step());
    const bool got = st.row().get<bool>(0);
    const bool want = st.row().get<bool>(1);
    matches += want ? 1 : 0;
    std::string shown;
    for (const auto& t : texts) shown += t ? "[" + *t + "]" : "NULL";
    // ASSERT stops at the first disagreement, with the needle and texts that caused it, instead of
    // reporting up to 3,000 rounds.
    ASSERT_EQ(got, want) << "needle [" << needle << "] texts " << shown;
  }
  EXPECT_GT(matches, 300);  // the cases are not all misses
}

}  // namespace db_query_test
