// The query records of the library and Inbox endpoints read straight from query strings (what
// the HTTP layer refuses, and what it lets through), and a short fuzz of the readers.

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "api/query_records.hpp"
#include "http/rejection.hpp"

namespace {

namespace db = morvel_core::db;
using morvel::api::ReleaseRef;
using morvel::api::ReleasesQuery;
using morvel::api::SizeQuery;

// Reads a record as an endpoint would, without HTTP around it. `from_query` is chosen by the type
// of the record, which starts value-initialised, so a field the query doesn't name keeps its
// default.
template <typename T>
T read(std::string_view raw) {
  morvel::http::QueryReader reader(raw);
  T out{};
  from_query(reader, out);
  return out;
}

// The refusal's text, or "" when the query was read.
template <typename T>
std::string refusal(std::string_view raw) {
  // Only a Rejection is caught. Any other exception leaves the helper and fails the running test,
  // which is what the fuzz test relies on.
  try {
    (void)read<T>(raw);
    return "";
  } catch (const morvel::http::Rejection& r) {
    // Checked here so that each refusal in the file has its status tested, not just its text.
    EXPECT_EQ(r.status(), 400u) << raw;
    return r.what();
  }
}

TEST(ApiQueries, TrackQueryRefusals) {
  const std::string prefix = "Failed to deserialize query string: ";
  // The loop runs from 0 to 100 inclusive, which makes 101 codes, one over the limit. The comma at
  // the end leaves an empty part, which isn't counted: the message still says 101.
  const std::string many_genres = [] {
    std::string s = "genre=";
    for (int i = 0; i <= 100; ++i) s += "G" + std::to_string(i) + ",";
    return s;
  }();
  // The numbers sit at the edges of 32 bits: 4294967295 is read as an offset while 99999999999 is
  // too large, and -2147483649 is one below the smallest signed value. A word of 1001 bytes is one
  // over its limit. 50,000 commas hold no code at all, so they pass the limit of 100, and an
  // unknown `sort` is let through here.
  const struct {
    std::string query;
    std::string reason;  // after the prefix; "" when the query is read
  } cases[] = {
      {"limit=ten", "limit: invalid digit found in string"},
      {"limit=-1", "limit: invalid digit found in string"},
      {"limit=", "limit: cannot parse integer from empty string"},
      {"offset=99999999999", "offset: number too large to fit in target type"},
      {"energy=-2147483649", "energy: number too small to fit in target type"},
      {"liked=1", "liked: provided string was not `true` or `false`"},
      {"genre=A&genre=B", "duplicate field `genre`"},
      {many_genres, "genre: too many genre codes in the filter: 101 (at most 100)"},
      {"q=" + std::string(1001, 'w'), "q: a search word is too long: 1001 bytes (at most 1000)"},
      {"liked=true&page=2&sort=';--", ""},
      {"genre=" + std::string(50'000, ','), ""},
      {"q=%FF%00&folder=%2F..%2F&role=%E2%80%AE", ""},
      {"offset=4294967295&limit=%2B5", ""},
  };
  for (const auto& c : cases) {
    const std::string got = refusal<db::TrackQuery>(c.query);
    // The prefix is expected only with a reason; a query that is read gives an empty text.
    EXPECT_EQ(got, c.reason.empty() ? "" : prefix + c.reason) << c.query.substr(0, 80);
  }
}

TEST(ApiQueries, TrackQueryValues) {
  // "+" and "%20" both decode to a space, while "%2B" is a real plus sign, which the number reader
  // accepts: "%2B7" gives 7. The unknown key `x` is ignored.
  const auto q = read<db::TrackQuery>("q=a+b%20c&genre=%20&energies=&label=&batch=&limit=%2B7&liked=false&x=1");
  EXPECT_EQ(q.q, "a b c");
  EXPECT_FALSE(q.genre);     // blank: no condition
  EXPECT_FALSE(q.energies);  // likewise
  // Unlike a blank genre, a blank label is kept as a value, as is the blank batch below, so it
  // does reach the query.
  EXPECT_EQ(q.label, "");
  EXPECT_EQ(q.batch, "");  // the tracks without a batch
  EXPECT_EQ(q.limit, 7u);
  EXPECT_EQ(q.liked, false);
  EXPECT_TRUE(q.genre_positions.empty());

  // 10,000 keys the record does not read are passed over.
  std::string many;
  // The known key comes last, so it is found only if the reader goes through the whole string
  // without giving up.
  for (int i = 0; i < 10'000; ++i) many += "k" + std::to_string(i) + "=v&";
  EXPECT_EQ(read<db::TrackQuery>(many + "sort=title").sort, "title");
}

// `sort` takes one of three exact words, capitals included, unlike the free text of the track
// query. A key that is present but blank isn't missing: "key=" is refused for its folder alone,
// and "key=&key=b" counts as given twice.
TEST(ApiQueries, ReleaseRecords) {
  const std::string prefix = "Failed to deserialize query string: ";
  EXPECT_EQ(refusal<ReleasesQuery>("sort=artist"),
            prefix + "sort: unknown variant `artist`, expected one of `newest`, `name`, `year`");
  EXPECT_EQ(refusal<ReleasesQuery>("sort=Name"), prefix + "sort: unknown variant `Name`, expected one of `newest`, `name`, `year`");
  EXPECT_EQ(refusal<ReleasesQuery>("skipped=yes"), prefix + "skipped: provided string was not `true` or `false`");
  EXPECT_EQ(refusal<ReleaseRef>("folder=Inbox"), prefix + "missing field `key`");
  EXPECT_EQ(refusal<ReleaseRef>("key="), prefix + "missing field `folder`");
  EXPECT_EQ(refusal<ReleaseRef>("folder=A&key=&key=b"), prefix + "duplicate field `key`");

  // An empty query is a whole one here: each field has a default or stays unset.
  const auto list = read<ReleasesQuery>("");
  EXPECT_EQ(list.sort, morvel_core::releases::ReleaseSort::newest);
  EXPECT_FALSE(list.skipped);
  EXPECT_FALSE(list.folder);
  EXPECT_EQ(read<ReleasesQuery>("sort=year&skipped=true").sort, morvel_core::releases::ReleaseSort::year);

  const auto ref = read<ReleaseRef>("folder=In+box&key=&size=big");
  EXPECT_EQ(ref.folder, "In box");
  EXPECT_EQ(ref.key, "");  // the loose files
  EXPECT_EQ(ref.size, "big");
  // The expected value is built with a length, since a literal holding only a NUL would compare as
  // the empty string.
  EXPECT_EQ(read<SizeQuery>("size=%00").size, std::string(1, '\0'));
}

// Random query strings: each is read or refused with 400, never anything else.
TEST(ApiQueries, FuzzedQueriesAreReadOrRefused) {
  // The variable sets the seconds of a longer run. Text that isn't a number gives 0 through atoi,
  // and then the least number of runs still holds.
  const char* env = std::getenv("MORVEL_FUZZ_SECONDS");
  const auto budget = std::chrono::seconds(env ? std::atoi(env) : 2);
  // Fixed seeds make the sequence of strings the same each time, so a failing string comes up
  // again; the longer run uses a sequence of its own.
  std::mt19937 rng(env ? 7u : 42u);
  // The separators, the percent sign and the hex digits make whole and broken escapes alike. The
  // last four bytes are picked one at a time, so they mostly land as broken UTF-8.
  const std::string alphabet = "=&%+,.;-_ aq0129FfZ\xE2\x80\xAE\xFF";
  const std::vector<std::string> keys = {"q", "genre", "energies", "label", "limit", "offset", "energy", "liked",
                                         "sort", "folder", "key", "size", "skipped", "family"};
  const auto until = std::chrono::steady_clock::now() + budget;
  std::size_t runs = 0;
  // At least min_runs query strings whatever the machine's load; more while the time budget lasts.
  constexpr std::size_t min_runs = 200;
  while (runs < min_runs || std::chrono::steady_clock::now() < until) {
    // Up to 11 parts of up to 15 characters each, about half of them behind a known key, so both
    // the values and the splitting are exercised. The same string then goes to the four readers.
    std::string raw;
    const int parts = static_cast<int>(rng() % 12);
    for (int i = 0; i < parts; ++i) {
      if (rng() % 2) raw += keys[rng() % keys.size()] + "=";
      const int len = static_cast<int>(rng() % 16);
      for (int j = 0; j < len; ++j) raw += alphabet[rng() % alphabet.size()];
      raw += '&';
    }
    (void)refusal<db::TrackQuery>(raw);
    (void)refusal<ReleasesQuery>(raw);
    (void)refusal<ReleaseRef>(raw);
    (void)refusal<SizeQuery>(raw);
    ++runs;
  }
  EXPECT_GT(runs, 100u);
}

}  // namespace
