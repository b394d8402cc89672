// When the user last ran Reload Tag in Rekordbox, and the tracks whose tags we wrote since.

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "morvel_core/rekordbox.hpp"

namespace morvel_core::rekordbox {

namespace {

// A decimal signed 64-bit integer: an optional sign, then digits only.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '-') return std::nullopt;
  // Read as the negative magnitude so that the smallest value fits too.
  const std::string digits = "-" + std::string(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) return value;
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

}  // namespace

std::optional<std::int64_t> reloaded_at(db::Connection& conn) {
  // Read as text whatever was stored by hand (a number, a blob).
  auto st = conn.prepare("SELECT CAST(value AS TEXT) FROM meta WHERE key = 'rekordbox_reloaded_at'");
  if (!st.step()) return std::nullopt;
  const auto row = st.row();
  if (row.is_null(0)) return std::nullopt;
  return parse_seconds(row.get<std::string>(0));
}

void set_reloaded_at(db::Connection& conn, std::int64_t unix_seconds) {
  conn.prepare(
          "INSERT INTO meta (key, value) VALUES ('rekordbox_reloaded_at', ?1) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
      .bind(1, fmt::format_int(unix_seconds).str())
      .run();
}

std::vector<db::Track> tags_changed_since(db::Connection& conn, std::optional<std::int64_t> since) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM tracks WHERE role = 'library' AND state = 'ok' AND tags_written_at IS NOT NULL "
      "AND tags_written_at > COALESCE(?1, -1) ORDER BY tags_written_at DESC",
      db::track_columns);
  auto st = conn.prepare(sql);
  st.bind(1, since);
  return db::Track::all_from(st);
}

}  // namespace morvel_core::rekordbox
