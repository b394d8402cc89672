#pragma once
// Reading the edit bodies of the taxonomy endpoints: a key of the wrong type, or a style without
// "code" or "name", is refused with 422; null counts as absent; other keys are ignored.

#include <nlohmann/json.hpp>

#include "morvel_core/taxonomy.hpp"
#include "taxonomy_api/taxonomy_api.hpp"

namespace morvel::taxonomy_api {

morvel_core::taxonomy::FamilyEdit family_edit(const nlohmann::json& j);
morvel_core::taxonomy::GenreEdit genre_edit(const nlohmann::json& j);
morvel_core::taxonomy::LabelEdit label_edit(const nlohmann::json& j);

}  // namespace morvel::taxonomy_api
