// Names of entries in a trash folder.

#include "trash/names.hpp"

#include <fmt/format.h>

#include "morvel_core/trash.hpp"

namespace morvel_core::trash {

bool is_trash_folder_name(std::string_view name) {
  if (name == ".Trash" || name == ".Trashes") return true;
  constexpr std::string_view per_user = ".Trash-";
  if (!name.starts_with(per_user) || name.size() == per_user.size()) return false;
  return name.substr(per_user.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace morvel_core::trash

namespace morvel_core::trash::detail {
namespace {

// Room for a name in a trash: its record adds ".trashinfo" to it.
constexpr std::size_t max_trash_name = 255 - std::string_view(".trashinfo").size();

// Cuts whole UTF-8 characters from the end of `s` until it has at most `bytes` bytes.
std::string_view cut_utf8(std::string_view s, std::size_t bytes) {
  if (s.size() <= bytes) return s;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string trash_name(std::string_view name, unsigned n) {
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
  const std::string suffix = n <= 1 ? std::string() : fmt::format(" ({})", n);
  const std::size_t tail = suffix.size() + ext.size();
  const std::size_t room = tail < max_trash_name ? max_trash_name - tail : 1;
  std::string out(cut_utf8(stem, room));
  if (out.empty()) out.push_back('-');  // (not `= "-"`: GCC 12 at -O2 warns falsely about that copy)
  out += suffix;
  out += ext;
  return out;
}

}  // namespace morvel_core::trash::detail
