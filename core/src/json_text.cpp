#include "morvel_core/json_text.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace morvel_core {

void JsonText::text(std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out_ += '"';
    out_ += s;
    out_ += '"';
    return;
  }
  // Escapes, other scripts and invalid UTF-8 are rare: nlohmann writes those, so that every text
  // comes out as the documents elsewhere write it.
  out_ += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace morvel_core
