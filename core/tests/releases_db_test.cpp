// Releases read from the track database: the untriaged condition shared by lists, counts and
// details, searching and sorting, details, skips, counts and the query plans.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "morvel_core/db.hpp"
#include "morvel_core/releases.hpp"

namespace rel = morvel_core::releases;
namespace db = morvel_core::db;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

namespace releases_db_test {

constexpr std::nullopt_t none = std::nullopt;
using OptText = std::optional<std::string>;

// One track row. The path is "/{folder}/{rel_path}"; rel_path defaults to "{release}/{id}.mp3", or
// "{id}.mp3" for a loose file.
struct T {
  std::string id;
  std::string folder = "In";
  OptText release{};
  OptText rel_path{};
  std::string role = "inbox";
  std::string state = "ok";
  OptText artist{};
  OptText album_artist{};
  OptText album{};
  OptText title{};
  OptText mix{};
  OptText label{};
  std::optional<int> year{};
  std::string format = "mp3";
  std::optional<std::int64_t> duration_ms{};
  std::int64_t mtime = 100;
  std::optional<int> track_no{};
  std::optional<int> disc_no{};
  OptText source_path{};
};

std::string rel_path_of(const T& t) {
  if (t.rel_path) return *t.rel_path;
  return t.release ? *t.release + "/" + t.id + ".mp3" : t.id + ".mp3";
}
std::string path_of(const T& t) { return "/" + t.folder + "/" + rel_path_of(t); }

void add(db::Connection& c, const T& t) {
  auto st = c.prepare(
      "INSERT INTO tracks (id, path, size, mtime, format, folder, role, release_dir, first_seen_at, state, rel_path, "
      "artist, album_artist, original_album, title, mix, label, year, duration_ms, track_no, disc_no, source_path) "
      "VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)");
  st.bind_all(t.id, path_of(t), t.mtime, t.format, t.folder, t.role, t.release, t.state, rel_path_of(t), t.artist,
              t.album_artist, t.album, t.title, t.mix, t.label, t.year, t.duration_ms, t.track_no, t.disc_no,
              t.source_path);
  st.run();
}

db::Connection database(const std::vector<T>& tracks) {
  auto c = db::Connection::open_file(":memory:");
  db::init(c);
  for (const auto& t : tracks) add(c, t);
  return c;
}

void discard(db::Connection& c, const std::string& path) {
  auto st = c.prepare("INSERT INTO discarded_files (path, discarded_at) VALUES (?1, 1)");
  st.bind_all(path);
  st.run();
}

std::vector<std::string> keys_of(const std::vector<rel::Release>& releases) {
  std::vector<std::string> out;
  for (const auto& r : releases) out.push_back(r.folder + ":" + r.key);
  return out;
}

// Each track in a release of its own, named after the reason it is or is not untriaged.
TEST(Untriaged, ListsCountsAndDetailsAgreeOnEveryRow) {
  struct Case {
    T track;
    bool untriaged;
  };
  const std::vector<Case> cases = {
      {{.id = "ok", .release = "ok"}, true},
      {{.id = "unreadable", .release = "unreadable", .state = "unreadable"}, true},
      {{.id = "missing", .release = "missing", .state = "missing"}, false},
      {{.id = "pending", .release = "pending", .state = "pending_delete"}, false},
      {{.id = "kept", .release = "kept"}, false},
      {{.id = "discarded", .release = "discarded"}, false},
      // Named as a source by another Inbox row only: still waiting for a decision.
      {{.id = "named", .release = "named"}, true},
      {{.id = "library", .release = "library", .role = "library"}, false},
      {{.id = "loose"}, true},
  };
  std::vector<T> tracks;
  for (const auto& c : cases) tracks.push_back(c.track);
  tracks.push_back({.id = "copy", .folder = "Lib", .role = "library", .source_path = "/In/kept/kept.mp3"});
  tracks.push_back({.id = "inbox-copy", .release = "other", .state = "missing", .source_path = "/In/named/named.mp3"});
  auto c = database(tracks);
  discard(c, "/In/discarded/discarded.mp3");

  std::set<std::string> listed;
  for (const auto& r : rel::list_releases(c, none, none, rel::ReleaseSort::name, false)) listed.insert(r.key);
  std::uint32_t want_count = 0;
  for (const auto& cs : cases) {
    const std::string key = cs.track.release.value_or("");
    const std::string folder = cs.track.folder;
    SCOPED_TRACE(cs.track.id);
    EXPECT_EQ(listed.count(key) == 1, cs.untriaged);
    EXPECT_EQ(rel::release_exists(c, folder, key), cs.untriaged);
    EXPECT_EQ(rel::release_detail(c, folder, key).has_value(), cs.untriaged);
    EXPECT_EQ(rel::load_rows(c, folder, key, none).size(), cs.untriaged ? 1U : 0U);
    if (cs.untriaged) ++want_count;
  }
  EXPECT_EQ(rel::untriaged_count(c, "In"), want_count);
  EXPECT_EQ(rel::untriaged_count(c, "Lib"), 0U);
}

TEST(LoadRows, SearchTextAndFilters) {
  auto c = database({
      {.id = "a", .release = "Rel", .rel_path = "Rel/CD1/01 Caf\xC3\xA9.mp3", .artist = "\xC3\x89lan", .album_artist = "AA",
       .album = "Alb", .title = "Ti", .mix = "Dub", .label = "Lab", .year = 2020, .format = "flac",
       .duration_ms = 5, .mtime = 9},
      {.id = "b", .release = "Rel", .rel_path = "Elsewhere/b.mp3", .state = "unreadable", .title = "Only"},
      {.id = "loose", .rel_path = "Sub/Loose.MP3"},
      {.id = "x", .folder = "Other", .release = "Skip"},
  });
  rel::skip_release(c, "Other", "Skip", 1);

  const auto rows = rel::load_rows(c, "In", "Rel", none);
  ASSERT_EQ(rows.size(), 2U);
  const auto& a = rows[0].artist ? rows[0] : rows[1];
  const auto& b = rows[0].artist ? rows[1] : rows[0];
  EXPECT_EQ(a, (rel::Row{"In", "Rel", "\xC3\x89lan", "AA", "Alb", 2020, "flac", 5, 9, false,
                          "elan aa alb ti dub lab cd1/01 cafe.mp3"}));
  EXPECT_EQ(b.search_text, "only elsewhere/b.mp3");  // a rel_path outside the release stays whole
  EXPECT_TRUE(b.unreadable);

  const auto loose = rel::load_rows(c, "In", "", none);
  ASSERT_EQ(loose.size(), 1U);
  EXPECT_EQ(loose[0].release_dir, "");
  EXPECT_EQ(loose[0].search_text, "sub/loose.mp3");

  // Tags folded once are reused only while the next row carries the same tag.
  auto d = database({{.id = "1", .release = "R", .artist = "\xC3\x80" "a", .album = "X"},
                     {.id = "2", .release = "R", .artist = "\xC3\x80" "a", .album = "Y"},
                     {.id = "3", .release = "R", .artist = "Bb", .album = "Y"},
                     {.id = "4", .release = "R", .album = "Y"}});
  std::multiset<std::string> texts;
  for (const auto& row : rel::load_rows(d, "In", "R", none)) texts.insert(row.search_text);
  EXPECT_EQ(texts, (std::multiset<std::string>{"aa x 1.mp3", "aa y 2.mp3", "bb y 3.mp3", "y 4.mp3"}));

  EXPECT_EQ(rel::load_rows(c, none, none, none).size(), 4U);
  EXPECT_EQ(rel::load_rows(c, "In", none, none).size(), 3U);
  EXPECT_EQ(rel::load_rows(c, none, none, false).size(), 3U);
  const auto skipped = rel::load_rows(c, none, none, true);
  ASSERT_EQ(skipped.size(), 1U);
  EXPECT_EQ(skipped[0].folder, "Other");
  EXPECT_EQ(rel::load_rows(c, "In", none, true).size(), 0U);
}

// Releases for the sort tests: name order is A, b, C; newest order C, A, b; year order b, C, A.
std::vector<T> sortable() {
  return {
      {.id = "a1", .release = "Artist A - One", .year = 2001, .mtime = 200},
      {.id = "b1", .release = "artist b - Two", .year = 2020, .mtime = 100},
      {.id = "c1", .release = "Artist C - Three", .mtime = 300},
      {.id = "l1", .mtime = 900},  // loose files, newest of all
      {.id = "z1", .folder = "Z", .release = "Zed - Four", .mtime = 50},
      {.id = "n1", .release = "Artist 10 - X"},
      {.id = "n2", .release = "Artist 9 - X"},
  };
}

TEST(ListReleases, SortsWithLooseFilesLast) {
  auto c = database(sortable());
  struct Case {
    rel::ReleaseSort sort;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {rel::ReleaseSort::name,
       {"In:Artist 9 - X", "In:Artist 10 - X", "In:Artist A - One", "In:artist b - Two", "In:Artist C - Three",
        "Z:Zed - Four", "In:"}},
      {rel::ReleaseSort::newest,
       {"In:Artist C - Three", "In:Artist A - One", "In:Artist 9 - X", "In:Artist 10 - X", "In:artist b - Two",
        "Z:Zed - Four", "In:"}},
      {rel::ReleaseSort::year,
       {"In:artist b - Two", "In:Artist A - One", "In:Artist 9 - X", "In:Artist 10 - X", "In:Artist C - Three",
        "Z:Zed - Four", "In:"}},
  };
  for (const auto& cs : cases) {
    EXPECT_THAT(keys_of(rel::list_releases(c, none, none, cs.sort, false)), ElementsAreArray(cs.want))
        << static_cast<int>(cs.sort);
  }
  // "Artist 9/10 - X" share added_at 100 with b; name decides among equal times.
  EXPECT_THAT(keys_of(rel::list_releases(c, "Z", none, rel::ReleaseSort::name, false)), ElementsAre("Z:Zed - Four"));

  const auto loose = rel::list_releases(c, "In", none, rel::ReleaseSort::newest, false).back();
  EXPECT_EQ(loose.title, "Loose files");
  EXPECT_EQ(loose.artist, none);
  EXPECT_TRUE(loose.tags.empty());
}

TEST(ListReleases, EqualReleasesKeepFolderThenKeyOrder) {
  auto c = database({
      {.id = "1", .folder = "B", .release = "Same - Name"},
      {.id = "2", .folder = "A", .release = "Same - Name"},
      {.id = "3", .folder = "A", .release = "same - name"},
      {.id = "4", .folder = "B"},
      {.id = "5", .folder = "A"},
  });
  for (const auto sort : {rel::ReleaseSort::name, rel::ReleaseSort::newest, rel::ReleaseSort::year}) {
    EXPECT_THAT(keys_of(rel::list_releases(c, none, none, sort, false)),
                ElementsAre("A:Same - Name", "A:same - name", "B:Same - Name", "A:", "B:"));
  }
}

TEST(ListReleases, SearchByFoldedWords) {
  auto c = database({
      {.id = "1", .release = "DJ Caf\xC3\xA9 - Night", .title = "Alpha"},
      {.id = "2", .release = "DJ Caf\xC3\xA9 - Night", .title = "Beta Dub"},
      {.id = "3", .release = "DJ Caf\xC3\xA9 - Night", .title = "Gamma Dub"},
      {.id = "4", .release = "Other - Day", .title = "100% Pure", .mix = "a_b mix"},
      {.id = "5", .release = "Other - Day", .title = "1000 Pure", .mix = "axb mix"},
      {.id = "6", .release = "Back - Slash", .title = "C:\\Path"},
      {.id = "7", .title = "Loose Dub"},
  });
  struct Case {
    std::string search;
    // key, matches (-1 for null)
    std::vector<std::pair<std::string, int>> want;
  };
  const std::vector<Case> cases = {
      {"   ", {{"Back - Slash", -1}, {"DJ Caf\xC3\xA9 - Night", -1}, {"Other - Day", -1}, {"", -1}}},
      {"night", {{"DJ Caf\xC3\xA9 - Night", -1}}},  // the release itself, no track text
      {"CAFE night", {{"DJ Caf\xC3\xA9 - Night", -1}}},
      {"dub", {{"DJ Caf\xC3\xA9 - Night", 2}, {"", 1}}},
      {"DUB gamma", {{"DJ Caf\xC3\xA9 - Night", 1}}},  // both words in one track
      {"alpha dub", {}},                              // never in one track, nor in the release name
      {"100%", {{"Other - Day", 1}}},                 // wildcards are plain characters
      {"%", {{"Other - Day", 1}}},
      {"a_b", {{"Other - Day", 1}}},
      {"_", {{"Other - Day", 1}}},
      {"\\", {{"Back - Slash", 1}}},
      {"c:\\path", {{"Back - Slash", 1}}},
      {"nothing-like-this", {}},
  };
  for (const auto& cs : cases) {
    std::vector<std::pair<std::string, int>> got;
    for (const auto& r : rel::list_releases(c, none, cs.search, rel::ReleaseSort::name, false)) {
      got.emplace_back(r.key, r.matches ? static_cast<int>(*r.matches) : -1);
    }
    EXPECT_EQ(got, cs.want) << "search: " << cs.search;
  }
}

TEST(ListReleases, SkippedOrNot) {
  auto c = database({{.id = "1", .release = "R1"}, {.id = "2", .release = "R2"}, {.id = "3"}, {.id = "4", .folder = "O"}});
  rel::skip_release(c, "In", "R2", 5);
  rel::skip_release(c, "In", "", 5);
  const auto open = rel::list_releases(c, none, none, rel::ReleaseSort::name, false);
  EXPECT_THAT(keys_of(open), ElementsAre("In:R1", "O:"));
  EXPECT_FALSE(open[0].skipped);
  const auto skipped = rel::list_releases(c, "In", none, rel::ReleaseSort::name, true);
  EXPECT_THAT(keys_of(skipped), ElementsAre("In:R2", "In:"));
  EXPECT_TRUE(skipped[0].skipped && skipped[1].skipped);
}

TEST(ListReleases, AnyFolderNameIsListed) {
  const std::vector<std::string> names = {"[", "((", "]]) [(", "- - -", "-", " ", "\xE2\x80\x94", "\xFF\xFE bad",
                                          std::string(3000, '('), "VA -", "[2019]", "%_\\"};
  std::vector<T> tracks;
  for (std::size_t i = 0; i < names.size(); ++i) tracks.push_back({.id = std::to_string(i), .release = names[i]});
  auto c = database(tracks);
  const auto listed = rel::list_releases(c, none, "a", rel::ReleaseSort::year, false);
  EXPECT_LE(listed.size(), names.size());
  EXPECT_EQ(rel::list_releases(c, none, none, rel::ReleaseSort::name, false).size(), names.size());
  for (const auto& n : names) EXPECT_TRUE(rel::release_detail(c, "In", n).has_value()) << n;
}

TEST(ReleaseDetail, SummaryAndGroupsCountTheSameTracks) {
  auto c = database({
      {.id = "d1", .release = "A - B", .rel_path = "A - B/CD1/01.mp3", .album = "Alb", .track_no = 1},
      {.id = "d2", .release = "A - B", .rel_path = "A - B/CD2/01.mp3", .album = "Alb", .track_no = 1},
      {.id = "d3", .release = "A - B", .rel_path = "A - B/CD1/02.mp3", .track_no = 2},
      {.id = "gone", .release = "A - B", .rel_path = "A - B/CD1/03.mp3", .state = "missing", .track_no = 3},
      {.id = "l1"},
  });
  rel::skip_release(c, "In", "", 3);
  const auto d = rel::release_detail(c, "In", "A - B");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->release.title, "Alb");
  EXPECT_EQ(d->release.artist, "A");
  EXPECT_EQ(d->release.track_count, 3U);
  EXPECT_FALSE(d->release.skipped);
  EXPECT_EQ(d->release.matches, none);
  ASSERT_EQ(d->groups.size(), 2U);
  EXPECT_EQ(d->groups[0].name, "CD1");
  ASSERT_EQ(d->groups[0].tracks.size(), 2U);
  EXPECT_EQ(d->groups[0].tracks[0].id, "d1");
  EXPECT_EQ(d->groups[0].tracks[1].id, "d3");
  EXPECT_EQ(d->groups[1].name, "CD2");

  const auto loose = rel::release_detail(c, "In", "");
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->release.title, "Loose files");
  EXPECT_TRUE(loose->release.skipped);
  EXPECT_EQ(loose->groups.size(), 1U);

  EXPECT_FALSE(rel::release_detail(c, "In", "No such").has_value());
  EXPECT_FALSE(rel::release_detail(c, "Nope", "A - B").has_value());
}

TEST(ReleaseDetail, NoneOnceEveryTrackIsKeptEvenWhenSkipped) {
  auto c = database({{.id = "k", .release = "R"}, {.id = "lib", .folder = "Lib", .role = "library",
                                                   .source_path = "/In/R/k.mp3"}});
  rel::skip_release(c, "In", "R", 1);
  EXPECT_FALSE(rel::release_detail(c, "In", "R").has_value());
  EXPECT_FALSE(rel::release_exists(c, "In", "R"));
  EXPECT_EQ(rel::count_skipped(c, none), 0U);
  EXPECT_TRUE(rel::is_skipped(c, "In", "R"));  // the skip row stays
}

std::int64_t skipped_at(db::Connection& c, const std::string& folder, const std::string& key) {
  auto st = c.prepare("SELECT skipped_at FROM skipped_releases WHERE folder = ?1 AND release_dir = ?2");
  st.bind_all(folder, key);
  return st.step() ? st.row().get<std::int64_t>(0) : -1;
}

TEST(Skips, SkipTwiceKeepsTheFirstTimeAndUnskipReportsRemoval) {
  auto c = database({{.id = "1", .release = "R"}, {.id = "2"}, {.id = "3"}});
  EXPECT_FALSE(rel::is_skipped(c, "In", "R"));
  EXPECT_FALSE(rel::unskip_release(c, "In", "R"));
  rel::skip_release(c, "In", "R", 10);
  rel::skip_release(c, "In", "R", 20);
  EXPECT_EQ(skipped_at(c, "In", "R"), 10);
  EXPECT_TRUE(rel::is_skipped(c, "In", "R"));
  EXPECT_TRUE(rel::release_exists(c, "In", "R"));  // a skipped release exists
  EXPECT_TRUE(rel::unskip_release(c, "In", "R"));
  EXPECT_FALSE(rel::unskip_release(c, "In", "R"));

  EXPECT_EQ(rel::untriaged_count(c, "In"), 3U);
  rel::skip_release(c, "In", "", 30);
  EXPECT_EQ(skipped_at(c, "In", ""), 30);  // loose files under the empty key
  EXPECT_EQ(rel::untriaged_count(c, "In"), 1U);
  EXPECT_THAT(keys_of(rel::list_releases(c, "In", none, rel::ReleaseSort::newest, false)), ElementsAre("In:R"));
  // Keys are compared exactly: no pattern characters.
  rel::skip_release(c, "In", "%", 1);
  EXPECT_FALSE(rel::is_skipped(c, "In", "R"));
}

TEST(Counts, SkippedReleasesAndUntriagedTracks) {
  auto c = database({
      {.id = "s1", .release = "S"},       {.id = "s2", .release = "S"},
      {.id = "s3", .release = "S"},       {.id = "k1", .release = "K"},
      {.id = "d1", .release = "D"},       {.id = "o1", .folder = "O", .release = "S"},
      {.id = "u1", .release = "U"},       {.id = "m1", .release = "U", .state = "missing"},
      {.id = "p1", .release = "U", .state = "pending_delete"},
      {.id = "kept1", .release = "U"},    {.id = "disc1", .release = "U"},
      {.id = "lib", .folder = "L", .role = "library", .source_path = "/In/K/k1.mp3"},
      {.id = "lib2", .folder = "L", .role = "library", .source_path = "/In/U/kept1.mp3"},
  });
  discard(c, "/In/D/d1.mp3");
  discard(c, "/In/U/disc1.mp3");
  for (const auto* key : {"S", "K", "D"}) rel::skip_release(c, "In", key, 1);
  rel::skip_release(c, "O", "S", 1);
  rel::skip_release(c, "In", "Never", 1);

  EXPECT_EQ(rel::count_skipped(c, none), 2U);  // In:S and O:S; K and D have nothing left, Never never had
  EXPECT_EQ(rel::count_skipped(c, "In"), 1U);
  EXPECT_EQ(rel::count_skipped(c, "Nope"), 0U);
  EXPECT_EQ(rel::untriaged_count(c, "In"), 1U);  // u1 only
  EXPECT_EQ(rel::untriaged_count(c, "O"), 0U);
}

TEST(ReleasePaths, OkFilesByRelativePathUpToTheLimit) {
  auto c = database({
      {.id = "c", .release = "R", .rel_path = "R/c.mp3"},
      {.id = "a", .release = "R", .rel_path = "R/a.mp3"},
      {.id = "u", .release = "R", .rel_path = "R/0.mp3", .state = "unreadable"},
      {.id = "d", .release = "R", .rel_path = "R/d.mp3"},
      {.id = "b", .release = "R", .rel_path = "R/b.mp3"},
      {.id = "l", .rel_path = "l.mp3"},
      {.id = "lib", .folder = "L", .role = "library", .source_path = "/In/R/a.mp3"},
  });
  discard(c, "/In/R/b.mp3");
  EXPECT_THAT(rel::release_paths(c, "In", "R", 3), ElementsAre("/In/R/a.mp3", "/In/R/b.mp3", "/In/R/c.mp3"));
  EXPECT_EQ(rel::release_paths(c, "In", "R", 10).size(), 4U);
  EXPECT_TRUE(rel::release_paths(c, "In", "R", 0).empty());
  EXPECT_THAT(rel::release_paths(c, "In", "", 3), ElementsAre("/In/l.mp3"));
}

TEST(Releases, DatabaseFailuresReachTheCaller) {
  auto c = database({{.id = "1", .release = "R"}});
  c.exec("DROP TABLE skipped_releases");
  EXPECT_THROW(rel::list_releases(c, none, none, rel::ReleaseSort::name, false), db::DbError);
  EXPECT_THROW(rel::release_detail(c, "In", "R"), db::DbError);
  EXPECT_THROW(rel::skip_release(c, "In", "R", 1), db::DbError);
  EXPECT_THROW(rel::untriaged_count(c, "In"), db::DbError);
}

// Every statement the module prepares, from the connection's statement cache, with its plan.
std::vector<std::pair<std::string, std::vector<std::string>>> plans(db::Connection& c) {
  std::vector<std::string> sqls;
  for (sqlite3_stmt* st = sqlite3_next_stmt(c.handle(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(c.handle(), st)) {
    sqls.emplace_back(sqlite3_sql(st));
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& sql : sqls) {
    if (sql.find("FROM tracks") == std::string::npos || sql.starts_with("INSERT")) continue;
    std::vector<std::string> lines;
    auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
    while (st.step()) lines.push_back(st.row().get<std::string>(3));
    out.emplace_back(sql, lines);
  }
  return out;
}

TEST(Releases, UntriagedConditionIsServedByIndexes) {
  std::vector<T> tracks;
  for (int i = 0; i < 200; ++i) {
    tracks.push_back({.id = "i" + std::to_string(i), .release = "R" + std::to_string(i / 10)});
    tracks.push_back({.id = "l" + std::to_string(i), .folder = "L", .role = "library",
                      .source_path = "/In/R0/i" + std::to_string(i) + ".mp3"});
  }
  auto c = database(tracks);
  rel::list_releases(c, none, "x", rel::ReleaseSort::name, false);
  rel::list_releases(c, "In", none, rel::ReleaseSort::name, true);
  rel::release_detail(c, "In", "R1");
  rel::release_exists(c, "In", "R1");
  rel::release_paths(c, "In", "R1", 3);
  rel::untriaged_count(c, "In");
  rel::count_skipped(c, none);

  const auto found = plans(c);
  EXPECT_GE(found.size(), 6U);
  for (const auto& [sql, lines] : found) {
    // One release's rows are found through its key, not among all rows of a state or folder.
    if (sql.find("COALESCE(release_dir, '') = ?2") != std::string::npos) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find("tracks_inbox_release") != std::string::npos; }))
          << sql;
    }
    for (const auto& line : lines) {
      // The kept test probes the source paths; any other index would walk the library per row.
      if (line.starts_with("SEARCH kept")) {
        EXPECT_NE(line.find("COVERING INDEX tracks_kept_source (source_path=?)"), std::string::npos) << line;
      }
      // The skips are few: counting them may read them all, each looked up among the rows.
      const bool skips = line.starts_with("SCAN s USING COVERING INDEX sqlite_autoindex_skipped_releases_1");
      const bool scan = line.starts_with("SCAN") && line != "SCAN CONSTANT ROW" && !skips;
      EXPECT_FALSE(scan) << line << "\nin: " << sql;
      EXPECT_EQ(line.find("AUTOMATIC"), std::string::npos) << line << "\nin: " << sql;
    }
  }
}

// The listing matches each row's search text as it reads it and reuses one answer per release for
// the skips. Checked against a plain reading of the rules on random releases whose rows are
// interleaved, with accents, final sigma, dotted capital I and paths inside or outside the release.
TEST(ListReleases, SearchAgreesWithAPlainReferenceOnRandomData) {
  std::mt19937 rng(20261214);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const std::vector<std::string> words = {"Night", "NIGHT", "Caf\xC3\xA9", "cafe", "Dub", "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1",
                                          "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "Stra\xC3\x9F" "e", "\xC4\xB0stanbul", "a_b",
                                          "100%", "x", "Se\xC3\xB1or"};
  const auto phrase = [&]() -> OptText {
    const int n = pick(4);
    if (n == 0) return none;
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))];
    return s;
  };
  std::vector<T> tracks;
  for (int i = 0; i < 300; ++i) {
    T t{.id = std::to_string(i), .folder = pick(4) == 0 ? "Out" : "In"};
    const int r = pick(25);
    if (r > 0) t.release = "R" + std::to_string(r) + " " + words[static_cast<std::size_t>(r) % words.size()];
    const std::string file = phrase().value_or("y") + " " + t.id + ".mp3";
    if (pick(5) == 0) {
      t.rel_path = "elsewhere/" + file;
    } else if (t.release) {
      t.rel_path = *t.release + "/" + file;
    }
    t.artist = phrase();
    t.album_artist = pick(3) == 0 ? phrase() : none;
    t.album = pick(2) == 0 ? phrase() : none;
    t.title = phrase();
    t.mix = phrase();
    t.label = phrase();
    tracks.push_back(std::move(t));
  }
  auto c = database(tracks);
  for (int r = 1; r < 25; r += 4) rel::skip_release(c, "In", "R" + std::to_string(r) + " " + words[static_cast<std::size_t>(r) % words.size()], 1);

  const auto row_text = [](const T& t) {
    const std::string key = t.release.value_or("");
    std::string path = rel_path_of(t);
    if (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '/') path = path.substr(key.size() + 1);
    std::string joined;
    for (const OptText& v : {t.artist, t.album_artist, t.album, t.title, t.mix, t.label, OptText(path)}) {
      if (v) joined += (joined.empty() ? "" : " ") + *v;
    }
    return rel::fold(joined);
  };
  const auto has_all = [](const std::string& text, const std::string& search) {
    std::istringstream in(rel::fold(search));
    std::string word;
    while (in >> word) {
      if (text.find(word) == std::string::npos) return false;
    }
    return true;
  };
  const std::vector<std::string> searches = {"night", "cafe dub", "\xCF\x83\xCE\xBF\xCF\x86", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
                                             "STRASSE", "strasse", "i\xCC\x87stanbul", "a_b 100%", "senor x", "r1",
                                             "elsewhere", "mp3 nIGht", "zzz"};
  for (const bool skipped : {false, true}) {
    for (const auto& folder : {std::optional<std::string>(), std::optional<std::string>("In")}) {
      const auto all = rel::list_releases(c, folder, none, rel::ReleaseSort::name, skipped);
      for (const auto& search : searches) {
        std::vector<std::pair<std::string, int>> want;
        for (const auto& r : all) {
          int count = 0;
          for (const auto& t : tracks) {
            if (t.folder == r.folder && t.release.value_or("") == r.key && has_all(row_text(t), search)) ++count;
          }
          if (count > 0 || has_all(rel::fold(r.key + " " + r.artist.value_or("") + " " + r.title), search)) {
            want.emplace_back(r.folder + ":" + r.key, count > 0 ? count : -1);
          }
        }
        std::vector<std::pair<std::string, int>> got;
        for (const auto& r : rel::list_releases(c, folder, search, rel::ReleaseSort::name, skipped)) {
          got.emplace_back(r.folder + ":" + r.key, r.matches ? static_cast<int>(*r.matches) : -1);
        }
        EXPECT_EQ(got, want) << "search: " << search << ", skipped: " << skipped;
      }
    }
  }
}

}  // namespace releases_db_test
