// Reading a TrackQuery from the decoded pairs of a query string.

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "morvel_core/db/query.hpp"

namespace morvel_core::db {

namespace {

// The whole value has to be the number: "12x" stops at the "x" and is refused, and "4294967296"
// overflows an unsigned 32-bit type. The error text speaks of 32-bit numbers, so T should be one.
template <typename T>
T parse_number(std::string_view key, std::string_view value) {
  std::string_view digits = value;
  // from_chars doesn't accept a leading plus, so one is removed first: "+12" reads as 12, "++12"
  // is refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  T v{};
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || digits.front() == '+' || ec != std::errc() || ptr != digits.data() + digits.size()) {
    throw QueryError(std::string(key), fmt::format("invalid value for `{}`: \"{}\" is not {}", key, value,
                                 std::is_signed_v<T> ? "a signed 32-bit number" : "an unsigned 32-bit number"));
  }
  return v;
}

// Exact, lower-case words only: "True", "1" and an empty value throw.
bool parse_bool(std::string_view key, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  throw QueryError(std::string(key), fmt::format("invalid value for `{}`: \"{}\" is not true or false", key, value));
}

}  // namespace

// Unknown keys are skipped, known ones may appear once, and a bad value throws QueryError naming
// its key. The set holds views of the keys, which is fine because pairs outlives it.
TrackQuery TrackQuery::from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  TrackQuery q;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : pairs) {
    // Points at the member of q that takes the value as it stands; it stays null for keys that
    // need parsing.
    std::optional<std::string>* text = nullptr;
    if (key == "q") text = &q.q;
    else if (key == "role") text = &q.role;
    else if (key == "folder") text = &q.folder;
    else if (key == "batch") text = &q.batch;
    else if (key == "state") text = &q.state;
    else if (key == "genre") text = &q.genre;
    else if (key == "family") text = &q.family;
    else if (key == "scale") text = &q.scale;
    else if (key == "energies") text = &q.energies;
    else if (key == "label") text = &q.label;
    else if (key == "sort") text = &q.sort;
    else if (key == "ids") text = &q.ids;
    else if (key == "after") text = &q.after;

    // A parsed key has to be listed here as well as in the branches below, or it is skipped as
    // unknown.
    const bool known = text != nullptr || key == "energy" || key == "energy_gte" || key == "rating_gte" ||
                       key == "liked" || key == "untagged" || key == "limit" || key == "offset";
    if (!known) continue;
    // Comes after the skip, so a repeated unknown key is no error.
    if (!seen.insert(key).second) throw QueryError(key, fmt::format("duplicate field `{}`", key));

    if (text != nullptr) *text = value;
    else if (key == "energy") q.energy = parse_number<std::int32_t>(key, value);
    else if (key == "energy_gte") q.energy_gte = parse_number<std::int32_t>(key, value);
    else if (key == "rating_gte") q.rating_gte = parse_number<std::int32_t>(key, value);
    else if (key == "liked") q.liked = parse_bool(key, value);
    else if (key == "untagged") q.untagged = parse_bool(key, value);
    else if (key == "limit") q.limit = parse_number<std::uint32_t>(key, value);
    else if (key == "offset") q.offset = parse_number<std::uint32_t>(key, value);
  }
  // These checks wait for the end of the loop because check_after also looks at sort, which may
  // follow `after` in the pairs.
  check_ids(q);
  check_after(q);
  return q;
}

// Counts commas instead of splitting: "a,b,c" has two, so three ids. An empty text counts as one.
void check_ids(const TrackQuery& q) {
  if (!q.ids) return;
  const auto n = static_cast<std::size_t>(std::count(q.ids->begin(), q.ids->end(), ',')) + 1;
  if (n > max_page_ids) throw QueryError("ids", fmt::format("too many ids: {} (at most {})", n, max_page_ids));
}

void check_after(const TrackQuery& q) {
  if (!q.after) return;
  // An absent sort compares unequal too, so `after` requires sort=added to be given explicitly.
  if (q.sort != "added") throw QueryError("after", "`after` pages only the order sort=added");
  // The result is dropped; the call is made for the exception it throws on a malformed value.
  Added::parse(*q.after);
}

std::string Added::text() const { return fmt::format("{}:{}", at, path); }

// The reverse of text(). Splitting at the first colon lets the path contain others: "1700:a:b.mp3"
// gives 1700 and "a:b.mp3".
Added Added::parse(std::string_view text) {
  const std::size_t colon = text.find(':');
  const auto refuse = [&] {
    // At most 200 bytes of the value are quoted, which bounds the length of the message.
    return QueryError("after", fmt::format("invalid value for `after`: \"{}\" is not an added time, a colon and a path",
                                           text.substr(0, 200)));
  };
  if (colon == std::string_view::npos || colon + 1 == text.size()) throw refuse();
  const std::string_view digits = text.substr(0, colon);
  std::int64_t at = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), at);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) throw refuse();
  return {at, std::string(text.substr(colon + 1))};
}

}  // namespace morvel_core::db
