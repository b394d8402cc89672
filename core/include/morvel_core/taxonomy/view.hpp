#pragma once
// The taxonomy view: the whole taxonomy as one JSON document for the web client. Members are
// written in declaration order, every optional text as null when absent.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "morvel_core/taxonomy/records.hpp"

namespace morvel_core::taxonomy {

struct TaxonomyView {
  Standard standard;
  std::vector<Energy> energies;   // level 0 first
  std::vector<Family> families;   // sorted by number (stable)
  std::vector<Genre> genres;      // taxonomy order, hidden and retired included
  std::vector<std::string> scales;  // the names of `families`, in that order
  std::vector<Label> labels;      // taxonomy order

  bool operator==(const TaxonomyView&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Standard& v);
void to_json(nlohmann::ordered_json& j, const Energy& v);
void to_json(nlohmann::ordered_json& j, const Family& v);
void to_json(nlohmann::ordered_json& j, const Style& v);
void to_json(nlohmann::ordered_json& j, const Genre& v);
void to_json(nlohmann::ordered_json& j, const Label& v);
void to_json(nlohmann::ordered_json& j, const TaxonomyView& v);

// The compact JSON text of the view (invalid UTF-8 replaced, never thrown).
std::string to_json_text(const TaxonomyView& view);

}  // namespace morvel_core::taxonomy
