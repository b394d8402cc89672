/*
 * Fills typed records from the query string, one `from_query` overload for each record type. The
 * overload for TrackQuery stands in `morvel_core::db`, the namespace of its type, where
 * argument-dependent lookup finds it. That one also runs the database layer's own checks, so a
 * filter past its limits fails while the record is being read.
 */
#include "api/query_records.hpp"

#include "morvel_core/text.hpp"

namespace morvel::api {

namespace releases = morvel_core::releases;

void from_query(http::QueryReader& q, ReleasesQuery& out) {
  out.folder = q.text("folder");
  out.q = q.text("q");
  // Without a sort the record keeps its default. Once `word` has accepted a value, one that is
  // neither "name" nor "year" can only be "newest".
  if (const auto sort = q.word("sort", {"newest", "name", "year"})) {
    out.sort = *sort == "name" ? releases::ReleaseSort::name
               : *sort == "year" ? releases::ReleaseSort::year
                                 : releases::ReleaseSort::newest;
  }
  out.skipped = q.flag("skipped").value_or(false);
}

void from_query(http::QueryReader& q, ReleaseRef& out) {
  auto folder = q.text("folder");
  if (!folder) http::QueryReader::fail("missing field `folder`");
  auto key = q.text("key");
  if (!key) http::QueryReader::fail("missing field `key`");
  out.folder = std::move(*folder);
  out.key = std::move(*key);
  out.size = q.text("size");
}

void from_query(http::QueryReader& q, SizeQuery& out) { out.size = q.text("size"); }

}  // namespace morvel::api

namespace morvel_core::db {

namespace {
// Absent when blank: an empty or all-white-space list adds no condition.
std::optional<std::string> unless_blank(std::optional<std::string> value) {
  // Only wholly blank text is dropped; other values keep their outer spaces.
  if (value && morvel_core::text::trim(*value).empty()) return std::nullopt;
  return value;
}
}  // namespace

void from_query(morvel::http::QueryReader& q, TrackQuery& out) {
  out.q = q.text("q");
  out.role = q.text("role");
  out.folder = q.text("folder");
  out.batch = q.text("batch");
  out.state = q.text("state");
  out.genre = unless_blank(q.text("genre"));
  out.family = q.text("family");
  out.scale = q.text("scale");
  out.energy = q.integer<std::int32_t>("energy");
  out.energies = unless_blank(q.text("energies"));
  out.energy_gte = q.integer<std::int32_t>("energy_gte");
  out.rating_gte = q.integer<std::int32_t>("rating_gte");
  out.liked = q.flag("liked");
  out.untagged = q.flag("untagged");
  out.label = q.text("label");
  out.sort = q.text("sort");
  out.limit = q.integer<std::uint32_t>("limit");
  out.offset = q.integer<std::uint32_t>("offset");
  out.ids = q.text("ids");
  out.after = q.text("after");
  try {
    // The filter is built just to have its limits checked and is then thrown away. A QueryError
    // becomes the reader's failure under the key it names.
    check_ids(out);
    check_after(out);
    (void)track_filter(out);
  } catch (const QueryError& e) {
    morvel::http::QueryReader::fail(e.key(), e.what());
  }
}

}  // namespace morvel_core::db
