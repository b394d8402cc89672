/*
 * Resolves a configured path once, at construction, so that overlap checks compare real locations
 * and messages can name the link that led there. A link is looked up only when the resolved path
 * differs from the plain normalised one, and finding one selects the wording shown.
 */
#include "config/compared_path.hpp"

#include <fmt/format.h>

#include "morvel_core/config.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::config {
namespace {

namespace fs = std::filesystem;

bool same(const fs::path& a, const fs::path& b) { return path_starts_with(a, b) && path_starts_with(b, a); }

// The first leading part of an absolute path that is a symbolic link, with where it leads.
std::optional<std::pair<fs::path, fs::path>> first_link(const fs::path& absolute) {
  fs::path prefix;
  for (const auto& part : absolute) {
    prefix /= part;
    std::error_code ec;
    if (!fs::is_symlink(prefix, ec)) continue;
    // For /music/new with /music linked to /mnt/a, the pair is /music and /mnt/a; when resolving
    // fails, the link stands in for its own target.
    const auto target = fs::weakly_canonical(prefix, ec);
    return std::pair(prefix, ec ? prefix : target);
  }
  return std::nullopt;
}

}  // namespace

ComparedPath::ComparedPath(const fs::path& given) : given_(given) {
  std::error_code ec;
  auto absolute = fs::absolute(given, ec);
  if (ec) absolute = given;
  const auto lexical = absolute.lexically_normal();
  const auto real = fs::weakly_canonical(absolute, ec);
  real_ = ec ? lexical : real.lexically_normal();
  // The search takes the path before normalising, which would turn /a/link/../b into /a/b and lose
  // the link.
  if (!same(real_, lexical)) link_ = first_link(absolute);
  if (link_) link_is_given_ = same(link_->first, lexical);
}

bool ComparedPath::overlaps(const ComparedPath& other) const {
  return path_starts_with(real_, other.real_) || path_starts_with(other.real_, real_);
}

std::string ComparedPath::shown() const {
  const std::string given = text::path_text(given_);
  if (!link_) return given;
  if (link_is_given_) return fmt::format("{}, a link to {}", given, text::path_text(real_));
  return fmt::format("{}, which is {} through the link {} to {}", given, text::path_text(real_),
                     text::path_text(link_->first), text::path_text(link_->second));
}

}  // namespace morvel_core::config
