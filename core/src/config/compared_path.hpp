#pragma once
// A configured path as the configuration's overlap checks compare it: absolute, with the links of
// the part that exists resolved (std::filesystem::weakly_canonical), and named in messages with
// the link that led elsewhere.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace morvel_core::config {

class ComparedPath {
 public:
  explicit ComparedPath(const std::filesystem::path& given);

  // Where the path really lies.
  const std::filesystem::path& real() const { return real_; }
  // Whether either path is or lies inside the other, by whole components.
  bool overlaps(const ComparedPath& other) const;
  // The path as given; when a link leads elsewhere, also that link and where the path really lies.
  std::string shown() const;

 private:
  std::filesystem::path given_;
  std::filesystem::path real_;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> link_;  // link, where it leads
  bool link_is_given_ = false;
};

}  // namespace morvel_core::config
