#pragma once
// One list of a record's members serving both its JSON document (to_json) and its JSON text
// (JsonText): the list hands each member to field(name, value); these make the document's value.

#include <optional>

#include <nlohmann/json.hpp>

namespace morvel_core::json_fields {

template <typename T>
nlohmann::ordered_json as_json(const T& v) {
  return nlohmann::ordered_json(v);
}

// None is null.
template <typename T>
nlohmann::ordered_json as_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace morvel_core::json_fields
