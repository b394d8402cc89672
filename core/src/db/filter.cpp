// The track filter: a TrackQuery turned into a WHERE clause of fixed fragments and bound values.

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "morvel_core/db/query.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::db {

namespace {

// The pieces of a comma-separated list, each trimmed, empty pieces dropped.
std::vector<std::string_view> comma_list(std::string_view value) {
  std::vector<std::string_view> out;
  const std::string_view all = text::trim(value);
  if (all.empty()) return out;
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t end = all.find(',', pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view piece = text::trim(all.substr(pos, end - pos));
    if (!piece.empty()) out.push_back(piece);
    pos = end + 1;
  }
  return out;
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  std::int32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

void check_count(std::size_t n, std::string_view key, std::string_view what) {
  if (n > max_filter_values) {
    throw QueryError(std::string(key),
                     fmt::format("too many {} in the filter: {} (at most {})", what, n, max_filter_values));
  }
}

// Adds a condition whose template takes the number of the parameter pushed just now as {}.
void add_numbered(std::vector<std::string>& conditions, std::vector<std::string>& params,
                  fmt::format_string<std::size_t> condition_template, std::string value) {
  params.push_back(std::move(value));
  conditions.push_back(fmt::format(condition_template, params.size()));
}

// "WHERE " and the conditions joined by " AND ", leaving out the one at `skip`; "" for none.
std::string where(const std::vector<std::string>& conds, std::optional<std::size_t> skip) {
  std::string out;
  for (std::size_t i = 0; i < conds.size(); ++i) {
    if (skip && i == *skip) continue;
    out += out.empty() ? "WHERE " : " AND ";
    out += conds[i];
  }
  return out;
}

// The trusted form of the genre condition: exact codes in one IN list, codes without a dot also
// by the base code of a styled track code in another, so that any number of codes stays one
// shallow expression.
std::string code_list_match(const std::vector<std::string>& codes, std::vector<std::string>& params) {
  std::string all;    // every code, matched exactly
  std::string bases;  // the codes without a dot, also matched by the part before a track code's dot
  for (const auto& code : codes) {
    params.push_back(code);
    const std::string number = fmt::format("?{}", params.size());
    all += (all.empty() ? "" : ", ") + number;
    if (code.find('.') == std::string::npos) bases += (bases.empty() ? "" : ", ") + number;
  }
  if (all.empty()) return "0";
  if (bases.empty()) return "genre_code IN (" + all + ")";
  return fmt::format(
      "(genre_code IN ({}) OR "
      "(instr(genre_code, '.') > 0 AND substr(genre_code, 1, instr(genre_code, '.') - 1) IN ({})))",
      all, bases);
}

}  // namespace

void add_condition(std::vector<std::string>& conditions, std::vector<std::string>& params,
                   std::string_view condition_template, std::string value) {
  params.push_back(std::move(value));
  const std::string number = fmt::format("?{}", params.size());
  std::string cond;
  for (const char c : condition_template) {
    if (c == '?') {
      cond += number;
    } else {
      cond += c;
    }
  }
  conditions.push_back(std::move(cond));
}

std::string genre_match(std::string_view p) {
  // A code matches itself; a code without a dot also matches its styles: the code, a dot and
  // anything after. The prefix is compared with substr, not LIKE, so "%" or "_" in a code match
  // only themselves.
  return fmt::format(
      "(genre_code = {0} OR (instr({0}, '.') = 0 AND substr(genre_code, 1, length({0}) + 1) = {0} || '.'))", p);
}

Filter track_filter(const TrackQuery& q) {
  std::vector<std::string> conds;
  std::vector<std::string> params;
  std::optional<std::size_t> hidden_at;  // where the hidden-rows condition is, when there is one
  bool searches = false;

  if (q.role) add_condition(conds, params, "role = ?", *q.role);
  if (q.folder) add_condition(conds, params, "folder = ?", *q.folder);
  if (q.batch) {
    if (q.batch->empty()) {
      conds.emplace_back("batch IS NULL");
    } else {
      add_condition(conds, params, "batch = ?", *q.batch);
    }
  }
  if (!q.state) {
    add_condition(conds, params, "state != ?", "missing");
    add_condition(conds, params, "state != ?", "pending_delete");
    hidden_at = conds.size();
    conds.push_back(fmt::format("rowid NOT IN ({})", hidden_rows));
  } else if (*q.state != "all") {
    add_condition(conds, params, "state = ?", *q.state);
  }
  if (q.genre_codes) {
    conds.push_back(code_list_match(*q.genre_codes, params));
  } else if (q.genre) {
    const auto codes = comma_list(*q.genre);
    check_count(codes.size(), "genre", "genre codes");
    std::string group;
    for (const auto code : codes) {
      params.emplace_back(code);
      if (!group.empty()) group += " OR ";
      group += genre_match(fmt::format("?{}", params.size()));
    }
    // No code at all (an empty value, or nothing but commas) matches nothing.
    conds.push_back(group.empty() ? "0" : "(" + group + ")");
  }
  if (q.energy) add_numbered(conds, params, "energy = CAST(?{} AS INTEGER)", std::to_string(*q.energy));
  if (q.energies) {
    const auto pieces = comma_list(*q.energies);
    check_count(pieces.size(), "energies", "energies");
    std::string items;
    for (const auto piece : pieces) {
      const auto n = parse_i32(piece);
      if (!n) continue;
      params.push_back(std::to_string(*n));
      if (!items.empty()) items += ", ";
      items += fmt::format("CAST(?{} AS INTEGER)", params.size());
    }
    conds.push_back(items.empty() ? "0" : "energy IN (" + items + ")");
  }
  if (q.energy_gte) add_numbered(conds, params, "energy >= CAST(?{} AS INTEGER)", std::to_string(*q.energy_gte));
  if (q.rating_gte) add_numbered(conds, params, "rating >= CAST(?{} AS INTEGER)", std::to_string(*q.rating_gte));
  if (q.liked) conds.emplace_back(*q.liked ? "liked = 1" : "liked = 0");
  if (q.untagged && *q.untagged) conds.emplace_back(untagged_condition);
  if (q.label) {
    if (text::trim(*q.label) == "-") {
      conds.emplace_back("labels = ''");
    } else {
      const auto labels = comma_list(*q.label);
      check_count(labels.size(), "label", "labels");
      for (const auto label : labels) {
        add_condition(conds, params, "instr(' ' || labels || ' ', ?) > 0", fmt::format(" {} ", label));
      }
    }
  }
  if (q.q) {
    const auto words = text::split_whitespace(text::trim(*q.q));
    check_count(words.size(), "q", "search words");
    // Every word must occur in artist, title, mix, label or path. A word holds no space, so it
    // occurs in those texts joined by spaces exactly when it occurs in one of them: the function
    // looks in each without building the joined text, for all words (joined by spaces) at once.
    std::string needle;
    for (const auto word : words) {
      if (word.size() > max_search_word) {
        throw QueryError("q", fmt::format("a search word is too long: {} bytes (at most {})", word.size(),
                                          max_search_word));
      }
      // "%" and "_" are taken out of a word; one made only of them matches every row.
      std::string kept(word);
      std::erase_if(kept, [](char c) { return c == '%' || c == '_'; });
      if (kept.empty()) continue;
      if (!needle.empty()) needle += ' ';
      needle += kept;
    }
    if (!needle.empty()) {
      searches = true;
      add_condition(conds, params, "morvel_contains(?, artist, title, mix, label, path)", std::move(needle));
      // The search rejects most rows, so it is tested first: SQLite tests the conditions of a
      // full scan in the order written, and the others then run only for the rows it keeps.
      std::rotate(conds.begin(), conds.end() - 1, conds.end());
      if (hidden_at) ++*hidden_at;
    }
  }

  Filter f;
  f.searches = searches;
  f.params = std::move(params);
  f.clause = where(conds, std::nullopt);
  if (hidden_at) {
    f.hides_rows = true;
    f.unhidden_clause = where(conds, hidden_at);
  }
  return f;
}

}  // namespace morvel_core::db
