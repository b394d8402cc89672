#pragma once
// JSON read from outside (request bodies, command input) where a member given twice in one object
// is an error rather than "the last one wins".

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvel_core::json_strict {

// what(): "duplicate field `name`".
class DuplicateMember : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `text`; throws DuplicateMember for a name seen twice in one object, nlohmann's parse_error
// for text that is not JSON.
nlohmann::json parse(std::string_view text);

}  // namespace morvel_core::json_strict
