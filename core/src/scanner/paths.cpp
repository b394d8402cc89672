// The path rules the rest of the system shares: release folders and batch folders; and the
// report's JSON.

#include "morvel_core/scanner.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::scanner {

// The top folder of a relative path: "Album/CD1/01.flac" gives "Album", while "01.flac", with
// nothing below its first component, gives none.
std::optional<std::string> release_of(const std::filesystem::path& rel_path) {
  auto it = rel_path.begin();
  if (it == rel_path.end()) return std::nullopt;
  const std::filesystem::path first = *it;
  if (++it == rel_path.end()) return std::nullopt;
  // An absolute path begins with its root, which is no release folder.
  if (first.has_root_path() || first.empty() || first == "." || first == "..") return std::nullopt;
  return text::path_text(first);
}

// Tries only the folders above the file, innermost first: for "a/b/c.flac" it asks about "b", then
// "a", and returns the first that is a batch name.
std::optional<std::string> batch_of(const std::filesystem::path& rel_path, std::string_view batch_format) {
  const std::filesystem::path parent = rel_path.parent_path();
  std::vector<std::string> parts;
  for (const auto& part : parent) parts.push_back(part.native());
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (text::is_valid_utf8(*it) && is_batch_name(*it, batch_format)) return *it;
  }
  return std::nullopt;
}

// The keys keep this order; the changed paths and owed writes of the report are left out.
void to_json(nlohmann::ordered_json& j, const ScanReport& r) {
  j = nlohmann::ordered_json{{"folder", r.folder},         {"exists", r.exists},   {"seen", r.seen},
                             {"probed", r.probed},         {"unreadable", r.unreadable},
                             {"settling", r.settling},     {"partial", r.partial}, {"ignored", r.ignored},
                             {"missing", r.missing}};
}

}  // namespace morvel_core::scanner
