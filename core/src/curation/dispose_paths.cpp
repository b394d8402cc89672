// Path helpers of disposal and the release-folder move.

#include "curation/dispose_paths.hpp"

#include <sys/stat.h>

#include "morvel_core/transfer.hpp"

namespace morvel_core::curation::detail {

namespace fs = std::filesystem;

// Resolves paths on disk and matches them to the configured folders. Folders pass through
// canonical_folders and an entry through resolved_entry, so both sides are in the same form when
// first_holding and rel_below compare them.
std::string sys(std::error_code ec) { return transfer::system_error_text(ec); }

std::optional<fs::path> resolved_entry(const fs::path& path, std::error_code& ec) {
  ec.clear();
  // System calls stop at a NUL byte and would act on a shorter path than the one given.
  if (path.native().find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  fs::path p = path;
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "a/b/" names b
  const auto name = p.filename();
  if (name.empty() || name == "." || name == "..") {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::nullopt;
  }
  // A bare "a.flac" has an empty parent, which fs::canonical can't resolve, so the current folder
  // stands in.
  const auto parent = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  auto dir = fs::canonical(parent, ec);
  if (ec) return std::nullopt;
  return dir / name;
}

std::vector<CanonicalFolder> canonical_folders(const config::Config& config) {
  std::vector<CanonicalFolder> out;
  out.reserve(config.folders.size());
  for (const auto& f : config.folders) {
    std::error_code ec;
    auto p = fs::canonical(f.path, ec);
    // &f points into config.folders, so the result is valid only while that vector lives
    // unchanged.
    if (!ec) out.push_back({&f, std::move(p)});
  }
  return out;
}

// With nested folders the earlier one in the list wins, not the deepest. The result points into
// `folders`.
const CanonicalFolder* first_holding(const std::vector<CanonicalFolder>& folders, const fs::path& path) {
  for (const auto& f : folders)
    if (config::path_starts_with(path, f.path)) return &f;
  return nullptr;
}

std::optional<fs::path> rel_below(const fs::path& path, const fs::path& folder) {
  if (!config::path_starts_with(path, folder)) return std::nullopt;
  // The folder's non-empty components are counted, then dropped from the front of `path`:
  // "/m/lib/" gives 3, so "/m/lib/x/a.flac" leaves "x/a.flac".
  std::size_t skip = 0;
  for (const auto& c : folder)
    if (!c.empty()) ++skip;
  fs::path rel;
  for (const auto& c : path) {
    if (c.empty()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (c == "." || c == "..") return std::nullopt;
    rel /= c;
  }
  // The folder itself is not below itself.
  if (rel.empty()) return std::nullopt;
  return rel;
}

bool exists_on_disk(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace morvel_core::curation::detail
