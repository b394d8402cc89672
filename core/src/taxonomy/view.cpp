// The taxonomy view document.

#include "morvel_core/taxonomy/view.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "morvel_core/taxonomy/taxonomy.hpp"

namespace morvel_core::taxonomy {
namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes an explicit null, so its key is still present in the output.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void to_json(Json& j, const Standard& v) { j = Json{{"name", v.name}, {"version", v.version}}; }

void to_json(Json& j, const Energy& v) {
  j = Json{{"level", v.level},
           {"name", v.name},
           {"description", opt(v.description)},
           {"colour", opt(v.colour)},
           {"hex", opt(v.hex)}};
}

void to_json(Json& j, const Family& v) {
  j = Json{{"number", v.number}, {"name", v.name}, {"bpm", opt(v.bpm)}, {"hex", opt(v.hex)}, {"private", v.private_}};
}

void to_json(Json& j, const Style& v) {
  j = Json{{"code", v.code}, {"name", v.name}, {"private", v.private_}, {"hidden", v.hidden}};
}

// ordered_json keeps the order of assignment, so these lines fix the order of the keys. `styles`
// is converted element by element through the to_json for Style above.
void to_json(Json& j, const Genre& v) {
  j = Json::object();
  j["code"] = v.code;
  j["name"] = v.name;
  j["short"] = opt(v.short_);
  j["family"] = opt(v.family);
  j["styles"] = v.styles;
  j["custom"] = v.custom;
  j["references"] = v.references;
  j["definition"] = opt(v.definition);
  j["not"] = v.not_;
  j["bpm"] = opt(v.bpm);
  j["private"] = v.private_;
  j["hidden"] = v.hidden;
  j["deprecated"] = v.deprecated;
  j["replaced_by"] = opt(v.replaced_by);
}

void to_json(Json& j, const Label& v) {
  j = Json{{"tag", v.tag},
           {"name", v.name},
           {"group", opt(v.group)},
           {"key", opt(v.key)},
           {"description", opt(v.description)},
           {"private", v.private_}};
}

void to_json(Json& j, const TaxonomyView& v) {
  j = Json::object();
  j["standard"] = v.standard;
  j["energies"] = v.energies;
  j["families"] = v.families;
  j["genres"] = v.genres;
  j["scales"] = v.scales;
  j["labels"] = v.labels;
}

// -1 gives compact output on one line, and `false` leaves non-ASCII characters as UTF-8. With
// `replace`, ill-formed bytes become U+FFFD; the default handler would throw, and one bad name
// would cost the whole document.
std::string to_json_text(const TaxonomyView& view) {
  return Json(view).dump(-1, ' ', false, Json::error_handler_t::replace);
}

TaxonomyView Taxonomy::view() const {
  TaxonomyView v;
  v.families = families_;
  // Only the copy is sorted, because the lookup maps hold positions in families_. Families with
  // equal numbers keep their order.
  std::stable_sort(v.families.begin(), v.families.end(),
                   [](const Family& a, const Family& b) { return a.number < b.number; });
  v.standard = standard_;
  v.energies = energies_;
  v.scales.reserve(v.families.size());
  // This must follow the sort so that scales[i] names families[i]. Families 92 "Edits" and 90
  // "Live", stored in that order, give scales "Live", "Edits".
  for (const Family& f : v.families) v.scales.push_back(f.name);
  v.genres = genres_;
  v.labels = labels_;
  return v;
}

}  // namespace morvel_core::taxonomy
