#include "db/functions.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace morvel_core::db {

namespace {

// The bytes of a value as they are stored (asking for them as text would copy each one to add a
// terminating NUL).
std::string_view value_bytes(sqlite3_value* v) {
  const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

// LIKE reads its texts up to the first NUL.
std::string_view up_to_nul(std::string_view s) {
  if (s.empty()) return s;
  const void* nul = std::memchr(s.data(), 0, s.size());
  return nul != nullptr ? s.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - s.data())) : s;
}

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 16 bytes at a time, with the compilers' portable vector types (SSE2 or NEON underneath).
using Lanes = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t lane_count = 16;
// Lane k of a comparison is byte k of its memory, read below as the bytes of two integers.
static_assert(std::endian::native == std::endian::little, "the lane masks are read as little-endian integers");

Lanes load(const char* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Lanes splat(unsigned char c) {
  Lanes v;
  for (std::size_t i = 0; i < lane_count; ++i) v[i] = c;
  return v;
}

// The texts of one row joined by spaces, as a LIKE over their concatenation would see them. No word holds
// a space, so a word occurs in the joined text exactly when it occurs in one of the texts; each
// text ends at its first NUL, which a match is checked against. Padded so that a block of lanes
// may be read past the end.
class Haystack {
 public:
  static constexpr std::size_t padding = 2 * lane_count;

  void clear() {
    bytes_.clear();
    starts_.clear();
  }
  void add(std::string_view text) {
    if (!starts_.empty()) bytes_ += ' ';
    starts_.push_back(bytes_.size());
    bytes_.append(text);
  }
  // Ends the row: the texts are complete.
  void pad() {
    size_ = bytes_.size();
    bytes_.append(padding, '\0');
  }
  bool empty() const { return starts_.empty(); }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return size_; }

  // Whether a match at [pos, pos + n) lies before the first NUL of its text; when it does not,
  // where the next text begins (the search goes on there), else size().
  bool before_nul(std::size_t pos, std::size_t n, std::size_t& next_text) const {
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), pos);
    const std::size_t start = *(it - 1);
    if (std::memchr(bytes_.data() + start, 0, pos + n - start) == nullptr) return true;
    next_text = it != starts_.end() ? *it : size_;
    return false;
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> starts_;
  std::size_t size_ = 0;
};

// One search word, lower-cased. Blocks of 16 positions are tested on the first and last byte of the
// word at once (a letter in either case); only positions that pass both are compared in full.
struct Word {
  std::string text;
  Lanes first{};
  Lanes first_fold{};
  Lanes last{};
  Lanes last_fold{};

  explicit Word(std::string_view w) {
    for (const char c : w) text += ascii_lower(c);
    if (text.empty()) return;
    // Setting bit 0x20 folds an upper-case letter to lower case, and only its own two cases
    // compare equal to a lower-case letter afterwards; other bytes are compared as they are.
    const char f = text.front();
    const char l = text.back();
    first = splat(static_cast<unsigned char>(f));
    first_fold = splat(ascii_letter(f) ? 0x20 : 0);
    last = splat(static_cast<unsigned char>(l));
    last_fold = splat(ascii_letter(l) ? 0x20 : 0);
  }

  bool matches_at(const char* p) const {
    for (std::size_t j = 0; j < text.size(); ++j) {
      if (ascii_lower(p[j]) != text[j]) return false;
    }
    return true;
  }

  // The leftmost position at or after from where the word occurs in hay (ignoring NULs), or none.
  std::optional<std::size_t> find(const Haystack& hay, std::size_t from) const {
    const std::size_t m = text.size();
    if (hay.size() < m) return std::nullopt;
    const std::size_t end = hay.size() - m;  // the last possible position
    const char* const h = hay.data();
    for (std::size_t i = from; i <= end; i += lane_count) {
      // The last lane reads up to byte end + m + lane_count - 2 = size() + lane_count - 2, inside
      // the padding.
      const auto hits = ((load(h + i) | first_fold) == first) & ((load(h + i + m - 1) | last_fold) == last);
      std::uint64_t half[2];
      std::memcpy(half, &hits, sizeof half);
      for (std::size_t k = 0; k < 2; ++k) {
        std::uint64_t bits = half[k];
        while (bits != 0) {
          const auto lane = static_cast<std::size_t>(std::countr_zero(bits)) / 8;
          bits &= ~(std::uint64_t{0xff} << (lane * 8));
          const std::size_t pos = i + k * 8 + lane;
          if (pos > end) return std::nullopt;
          if (matches_at(h + pos)) return pos;
        }
      }
    }
    return std::nullopt;
  }

  // Whether the word occurs in one of the texts before that text's first NUL.
  bool found_in(const Haystack& hay) const {
    if (text.empty()) return true;
    std::size_t from = 0;
    while (const auto pos = find(hay, from)) {
      if (hay.before_nul(*pos, text.size(), from)) return true;
    }
    return false;
  }
};

// The words of the last needle, kept between calls: a statement passes the same needle for every
// row.
const std::vector<Word>& words_of(std::string_view needle) {
  thread_local std::string last;
  thread_local std::vector<Word> words;
  thread_local bool ready = false;
  if (!ready || needle != last) {
    last.assign(needle);
    words.clear();
    std::size_t pos = 0;
    while (pos <= needle.size()) {
      std::size_t end = needle.find(' ', pos);
      if (end == std::string_view::npos) end = needle.size();
      if (end > pos) words.emplace_back(needle.substr(pos, end - pos));
      pos = end + 1;
    }
    ready = true;
  }
  return words;
}

// morvel_contains(words, text...): every word (separated by single spaces) occurs in one of the
// texts.
void contains(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto& words = words_of(up_to_nul(value_bytes(argv[0])));
  thread_local Haystack hay;
  hay.clear();
  for (int i = 1; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) != SQLITE_NULL) hay.add(value_bytes(argv[i]));
  }
  hay.pad();
  if (hay.empty()) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  for (const Word& w : words) {
    if (!w.found_in(hay)) {
      sqlite3_result_int(ctx, 0);
      return;
    }
  }
  sqlite3_result_int(ctx, 1);
}

}  // namespace

void register_functions(Connection& conn) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  if (sqlite3_create_function_v2(conn.handle(), "morvel_contains", -1, flags, nullptr, contains, nullptr, nullptr,
                                 nullptr) != SQLITE_OK) {
    throw conn.error("morvel_contains");
  }
}

}  // namespace morvel_core::db
