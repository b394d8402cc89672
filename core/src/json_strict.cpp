/*
 * Parses JSON text with nlohmann's parser, using its callback to refuse an object that names a
 * member twice, which the parser alone would accept.
 */
#include "morvel_core/json_strict.hpp"

#include <set>
#include <string>
#include <vector>

namespace morvel_core::json_strict {

nlohmann::json parse(std::string_view text) {
  // One set of member names per open object.
  std::vector<std::set<std::string>> open_objects;
  const auto check = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case nlohmann::json::parse_event_t::object_end: open_objects.pop_back(); break;
      case nlohmann::json::parse_event_t::key: {
        const auto& name = parsed.get_ref<const std::string&>();
        // The last set belongs to the innermost open object, so {"a":{"a":1}} passes while
        // {"a":1,"a":2} throws at the second key.
        if (!open_objects.back().insert(name).second) throw DuplicateMember("duplicate field `" + name + "`");
        break;
      }
      default: break;
    }
    return true;
  };
  return nlohmann::json::parse(text.begin(), text.end(), check);
}

}  // namespace morvel_core::json_strict
