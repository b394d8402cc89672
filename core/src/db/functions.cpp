#include "db/functions.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>
#include <string>
#include <string_view>

namespace morvel_core::db {

namespace {

// LIKE reads its texts up to the first NUL. The bytes are taken as they are stored (asking for
// them as text would copy each one to add a terminating NUL).
std::string_view value_bytes(sqlite3_value* v) {
  const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
  if (p == nullptr) return {};
  const auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
  const void* nul = std::memchr(p, 0, n);
  return {p, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : n};
}

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// One search word, lower-cased, with its Boyer-Moore-Horspool shift table (both cases of a letter
// shift alike).
struct Word {
  std::string text;
  std::array<std::uint8_t, 256> shift{};

  explicit Word(std::string_view w) {
    for (const char c : w) text += ascii_lower(c);
    const std::size_t m = std::min<std::size_t>(text.size(), 255);
    shift.fill(static_cast<std::uint8_t>(m));
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      const auto d = static_cast<std::uint8_t>(std::min<std::size_t>(text.size() - 1 - i, 255));
      const char c = text[i];
      shift[static_cast<unsigned char>(c)] = d;
      if (c >= 'a' && c <= 'z') shift[static_cast<unsigned char>(c - 32)] = d;
    }
  }

  bool found_in(std::string_view hay) const {
    const std::size_t m = text.size();
    if (m == 0) return true;
    if (hay.size() < m) return false;
    std::size_t i = 0;
    while (i + m <= hay.size()) {
      std::size_t j = m - 1;
      while (ascii_lower(hay[i + j]) == text[j]) {
        if (j == 0) return true;
        --j;
      }
      i += shift[static_cast<unsigned char>(hay[i + m - 1])];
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
  const auto& words = words_of(value_bytes(argv[0]));
  std::array<std::string_view, 8> texts{};
  std::size_t n = 0;
  for (int i = 1; i < argc && n < texts.size(); ++i) {
    if (sqlite3_value_type(argv[i]) != SQLITE_NULL) texts[n++] = value_bytes(argv[i]);
  }
  for (const Word& w : words) {
    bool found = false;
    for (std::size_t i = 0; i < n && !found; ++i) found = w.found_in(texts[i]);
    if (!found) {
      sqlite3_result_int(ctx, 0);
      return;
    }
  }
  sqlite3_result_int(ctx, n > 0 ? 1 : 0);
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
