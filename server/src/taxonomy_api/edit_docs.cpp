// The request and reply documents of the taxonomy endpoints.

#include "taxonomy_api/edit_docs.hpp"

#include <limits>

#include <fmt/format.h>

#include "http/json_body.hpp"

namespace morvel::taxonomy_api {

namespace {

using nlohmann::json;
namespace tx = morvel_core::taxonomy;

// Words the refusal as "number: invalid type: expected a whole number". It never returns, so the
// readers below can use the value right after their type check.
[[noreturn]] void wrong(std::string_view key, std::string_view expected) {
  http::reject_json_shape(fmt::format("{}: invalid type: expected {}", key, expected));
}

void need_object(const json& j) {
  if (!j.is_object()) http::reject_json_shape("invalid type: expected a JSON object");
}

// Folds an absent key and a null into nullptr, which is how the readers below treat both alike.
// The pointer goes into `j` and is good only while `j` lives.
const json* member(const json& j, std::string_view key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> text(const json& j, std::string_view key) {
  const json* v = member(j, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) wrong(key, "a string");
  return v->get<std::string>();
}

std::optional<bool> flag(const json& j, std::string_view key) {
  const json* v = member(j, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) wrong(key, "a boolean");
  return v->get<bool>();
}

// The JSON library keeps a parsed non-negative integer as unsigned, so that case is range-checked
// before the cast: 9223372036854775808 is refused instead of wrapping to a negative number. A
// float such as 5.0 is refused too, even though its value is whole.
std::optional<std::int64_t> whole(const json& j, std::string_view key) {
  const json* v = member(j, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      wrong(key, "a whole number");
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  if (!v->is_number_integer()) wrong(key, "a whole number");
  return v->get<std::int64_t>();
}

// Code and name are both read before either is reported missing, so a wrong type in one of them is
// refused ahead of a missing field. An empty string passes here.
tx::StyleEdit style_edit(const json& j) {
  if (!j.is_object()) wrong("styles", "a list of objects");
  tx::StyleEdit s;
  auto code = text(j, "code");
  auto name = text(j, "name");
  if (!code) http::reject_json_shape("styles: missing field `code`");
  if (!name) http::reject_json_shape("styles: missing field `name`");
  s.code = std::move(*code);
  s.name = std::move(*name);
  s.hidden = flag(j, "hidden");
  return s;
}

}  // namespace

tx::FamilyEdit family_edit(const json& j) {
  need_object(j);
  tx::FamilyEdit e;
  e.name = text(j, "name");
  e.number = whole(j, "number");
  e.bpm = text(j, "bpm");
  return e;
}

tx::GenreEdit genre_edit(const json& j) {
  need_object(j);
  tx::GenreEdit e;
  e.code = text(j, "code");
  e.name = text(j, "name");
  e.short_ = text(j, "short");
  e.family = text(j, "family");
  // An absent or null "styles" leaves `e.styles` unset, which keeps the genre's styles out of the
  // change, while an empty list is a value and counts every existing style as removed.
  if (const json* styles = member(j, "styles")) {
    if (!styles->is_array()) wrong("styles", "a list of objects");
    std::vector<tx::StyleEdit> list;
    list.reserve(styles->size());
    for (const json& s : *styles) list.push_back(style_edit(s));
    e.styles = std::move(list);
  }
  e.hidden = flag(j, "hidden");
  return e;
}

tx::LabelEdit label_edit(const json& j) {
  need_object(j);
  tx::LabelEdit e;
  e.tag = text(j, "tag");
  e.name = text(j, "name");
  e.group = text(j, "group");
  e.description = text(j, "description");
  e.key = text(j, "key");
  return e;
}

// `replace_with` stays optional because deleting a genre tells three cases apart: unset, empty
// (clear the tracks' code) and a code to move them to.
void from_query(http::QueryReader& q, ChangeQuery& out) {
  out.dry_run = q.flag("dry_run").value_or(false);
  out.replace_with = q.text("replace_with");
}

// "job" is written as null when the change started no retag, so the key is present in every reply.
void to_json(nlohmann::ordered_json& j, const TaxonomyChange& c) {
  j = nlohmann::ordered_json::object();
  j["taxonomy"] = c.taxonomy;
  j["affected"] = c.affected;
  j["job"] = c.job ? nlohmann::ordered_json(*c.job) : nlohmann::ordered_json(nullptr);
}

}  // namespace morvel::taxonomy_api
