#include "api/tracks.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "api/query_records.hpp"
#include "state/app_state.hpp"

namespace morvel::api {

namespace db = morvel_core::db;
namespace taxonomy = morvel_core::taxonomy;

std::vector<std::pair<std::string, std::uint32_t>> crate_order(const taxonomy::Taxonomy& tax) {
  std::vector<const taxonomy::Family*> families;
  for (const auto& f : tax.families()) families.push_back(&f);
  std::stable_sort(families.begin(), families.end(),
                   [](const taxonomy::Family* a, const taxonomy::Family* b) { return a->number < b->number; });
  std::vector<std::pair<std::string, std::uint32_t>> pairs;
  for (const auto& g : tax.genres()) {
    if (!g.family) continue;
    const auto it = std::find_if(families.begin(), families.end(),
                                 [&](const taxonomy::Family* f) { return f->name == *g.family; });
    if (it != families.end()) pairs.emplace_back(g.code, static_cast<std::uint32_t>(it - families.begin()));
  }
  return pairs;
}

void apply_family_filter(db::TrackQuery& query, const taxonomy::Taxonomy& tax) {
  const std::optional<std::string> family = query.family ? query.family : query.scale;
  query.family.reset();
  query.scale.reset();
  if (!family || family->empty()) return;
  std::vector<std::string> codes;
  for (const auto& g : tax.genres()) {
    if (g.family && *g.family == *family) codes.push_back(g.code);
  }
  if (query.genre && !query.genre->empty()) {
    // The user's codes narrow the family: each part as written (not trimmed), kept when its base
    // code is one of the family's.
    const std::unordered_set<std::string_view> of_family(codes.begin(), codes.end());
    std::vector<std::string> kept;
    std::string_view rest = *query.genre;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view part = rest.substr(0, comma);
      if (of_family.count(part.substr(0, part.find('.'))) > 0) kept.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    codes = std::move(kept);
  }
  query.genre.reset();
  query.genre_codes = std::move(codes);  // none left: no track
}

namespace {

// What a list's answer brings beside its page: the code counts of the same filter, and each row's
// place in the order after its added time (its path: what `after` names).
struct ListExtras {
  bool counts = false;
  bool keys = false;
};

void from_query(http::QueryReader& q, ListExtras& out) {
  out.counts = q.flag("counts").value_or(false);
  out.keys = q.flag("keys").value_or(false);
}

// The filter of the code counts: the list's without its genre and energy conditions.
db::TrackQuery counts_filter(db::TrackQuery query) {
  query.genre.reset();
  query.family.reset();
  query.scale.reset();
  query.energy.reset();
  query.energies.reset();
  query.energy_gte.reset();
  query.untagged.reset();
  query.ids.reset();
  return query;
}

}  // namespace

boost::asio::awaitable<http::Response> tracks(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  auto query = req.query<db::TrackQuery>();
  const auto extras = req.query<ListExtras>();
  std::optional<db::TrackQuery> counts_query;
  if (extras.counts) counts_query = counts_filter(query);
  {
    // Held only while the taxonomy's lists are read; a concurrent edit neither waits for nor
    // changes this request.
    const state::TaxonomyPtr tax = state.tax();
    if (query.sort && *query.sort == "crate") query.genre_positions = crate_order(*tax);
    apply_family_filter(query, *tax);
  }
  auto [page, counts] = co_await state.read([&](db::Connection& c) {
    auto listed = db::list_tracks(c, query);
    return std::pair(std::move(listed), counts_query ? db::code_counts(c, *counts_query) : std::vector<db::CodeCount>{});
  });
  // Thousands of tracks are megabytes of JSON: written on the pool, after the connection is back.
  auto body = co_await async::blocking([&] {
    morvel_core::JsonText out;
    out.reserve(page.tracks.size() * (extras.keys ? 800 : 700) + 32);
    db::write_json(out, page);
    std::string text = out.take();
    if (extras.keys) {
      out.begin_array();
      for (const auto& t : page.tracks) out.value(t.path);
      out.end_array();
      text.pop_back();  // the page's closing brace
      text += ",\"keys\":";
      text += out.take();
      text += '}';
    }
    if (counts_query) {
      text.pop_back();  // the page's closing brace
      text += ",\"counts\":";
      text += nlohmann::ordered_json(counts).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      text += '}';
    }
    return text;
  });
  co_return http::json_text(200, std::move(body));
}

boost::asio::awaitable<http::Response> track_counts(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto query = counts_filter(req.query<db::TrackQuery>());
  auto counts = co_await state.read([&](db::Connection& c) { return db::code_counts(c, query); });
  co_return http::json(nlohmann::ordered_json(counts));
}

}  // namespace morvel::api
