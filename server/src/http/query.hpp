#pragma once
// Reading a form-encoded query string into a handler's query record. A record type T gets a
// hook found by argument-dependent lookup:
//
//   void from_query(morvel::http::QueryReader& q, TrackQuery& out) {
//     out.q = q.text("q");
//     out.limit = q.integer<std::int64_t>("limit");
//     out.liked = q.flag("liked");
//     out.sort = q.word("sort", {"newest", "name", "year"});
//   }
//
// Every member is optional: a missing key gives nullopt, an empty value is empty text. Keys the
// record does not read are ignored; a key that it reads and that is given twice, a value that
// does not parse, or a word outside the allowed set is refused with 400 and the plain text
// "Failed to deserialize query string: ..." (a `Rejection`).

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvel::http {

class QueryReader {
 public:
  explicit QueryReader(std::string_view raw_query);

  std::optional<std::string> text(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  std::optional<std::string> word(std::string_view key, std::initializer_list<std::string_view> words) const;
  template <std::integral I>
  std::optional<I> integer(std::string_view key) const;

  // Refuses the query with the reason given for `key` (for checks of the record's own).
  [[noreturn]] static void fail(std::string_view key, std::string_view reason);
  [[noreturn]] static void fail(std::string_view whole_reason);

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  const std::string* find(std::string_view key) const;
  // (negative, magnitude) of a decimal integer within the limits, or nullopt when absent.
  std::optional<std::pair<bool, std::uint64_t>> integer_parts(std::string_view key, bool is_signed,
                                                              std::uint64_t max_positive,
                                                              std::uint64_t max_negative) const;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Replaces each %XX escape by its byte (a malformed escape stays as it is), and "+" by a space
// when asked; the result may not be UTF-8.
std::string percent_decode(std::string_view s, bool plus_is_space);

// Decodes one form-encoded component: "+" is a space, %XX a byte (a malformed escape stays as
// it is); bytes that are not UTF-8 are replaced.
std::string form_decode(std::string_view s);

template <std::integral I>
std::optional<I> QueryReader::integer(std::string_view key) const {
  using U = std::make_unsigned_t<I>;
  constexpr auto max_positive = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  constexpr std::uint64_t max_negative =
      std::is_signed_v<I> ? static_cast<std::uint64_t>(static_cast<U>(std::numeric_limits<I>::max())) + 1 : 0;
  const auto parts = integer_parts(key, std::is_signed_v<I>, max_positive, max_negative);
  if (!parts) return std::nullopt;
  const auto [negative, magnitude] = *parts;
  if (!negative) return static_cast<I>(magnitude);
  return static_cast<I>(static_cast<U>(0) - static_cast<U>(magnitude));  // two's complement
}

}  // namespace morvel::http
