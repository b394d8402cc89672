// Deriving a private code from another code.

#include <string>

#include "morvel_core/taxonomy/taxonomy.hpp"

namespace morvel_core::taxonomy {

std::string privatize(std::string_view code, const std::function<bool(std::string_view)>& is_taken) {
  std::string base;
  for (const char c : code) {
    if (c >= 'a' && c <= 'z') {
      base.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      base.push_back(c);
    }
  }
  if (base.size() >= 2 && base.size() <= 4 && base[0] == 'X' && !is_taken(base)) return base;

  // With an empty base the first candidate would be "X" alone, which is no valid code: the
  // numbered candidates X1 .. X99 come first then.
  const std::string first = "X" + base.substr(0, 3);
  if (!base.empty() && !is_taken(first)) return first;
  for (int n = 1; n <= 99; ++n) {
    const std::string number = std::to_string(n);
    const std::string candidate = "X" + base.substr(0, 3 - number.size()) + number;
    if (!is_taken(candidate)) return candidate;
  }
  return base.empty() ? std::string("X1") : first;
}

}  // namespace morvel_core::taxonomy
