/*
 * Makes random UUIDs as 36-character lowercase text and checks that a text has exactly that shape;
 * uppercase hex is refused, and the version and variant digits are not looked at.
 */
#include "morvel_core/ids.hpp"

#include <uuid/uuid.h>

namespace morvel_core::ids {

std::string new_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

bool is_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace morvel_core::ids
