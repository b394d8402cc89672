#pragma once
// Header fields of a request or response: an ordered list of (name, value) pairs whose names
// compare without regard to ASCII case. Small on purpose: a request has a dozen fields.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Adds a field (a name may occur more than once).
  void add(std::string name, std::string value);
  // Removes every field of that name.
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

}  // namespace morvel::http
