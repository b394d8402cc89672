/*
 * Picks the best cover image below a release folder, or nothing when no file qualifies. The search
 * first steps down through folders whose sole visible entry is another folder, then walks the tree
 * from there. Each acceptable image gets a sort key, and the smallest one so far is kept in a
 * single Best passed through the recursion. Folders that can't be listed are passed over without
 * an error.
 */
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "morvel_core/covers.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::covers {

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t min_size = 100;
// The start folder counts as depth 1, so images are found at most two levels below it.
constexpr int max_depth = 3;
constexpr int max_descent = 3;
constexpr std::array<std::string_view, 8> secondary_words{"back", "inlay", "inside", "tray",
                                                          "booklet", "disc", "label", "matrix"};

bool hidden(const fs::path& p) {
  const fs::path name = p.filename();
  return !name.empty() && name.native().front() == '.';
}

bool skipped_folder(const fs::path& p) {
  if (hidden(p)) return true;
  const std::string name = text::ascii_lower(p.filename().native());
  return name == "scan" || name == "scans" || name == "artwork scans";
}

bool is_image(const fs::path& p) {
  const std::string ext = text::ascii_lower(p.extension().native());
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

int class_of(const fs::path& p) {
  const std::string stem = text::to_lower(text::path_text(p.stem()));
  // Tested before the secondary words, so "back cover" is class 0, not 2.
  if (stem.find("cover") != std::string::npos || stem.find("front") != std::string::npos || stem == "folder") {
    return 0;
  }
  for (const auto word : secondary_words) {
    if (stem.find(word) != std::string::npos) return 2;
  }
  return 1;
}

// Smaller is better in every member; size is negated so that larger files win.
using Key = std::tuple<bool, int, int, std::intmax_t>;

struct Best {
  std::optional<Key> key;
  fs::path path;
};

fs::path start_folder(const fs::path& release) {
  fs::path dir = release;
  for (int i = 0; i < max_descent; ++i) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) break;
    std::optional<fs::path> only;
    int count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (hidden(it->path())) continue;
      // Files count too: one subfolder beside a visible file ends the descent.
      ++count;
      if (count > 1) break;
      std::error_code st_ec;
      if (it->symlink_status(st_ec).type() == fs::file_type::directory) only = it->path();
    }
    // A failed increment turns the iterator into the end one, so the error has to be checked again
    // after the loop.
    if (ec || count != 1 || !only) break;
    dir = *only;
  }
  return dir;
}

void walk(const fs::path& dir, int depth, Best& best) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    std::error_code st_ec;
    // Links are not followed, so linked images are ignored and a link cycle can't trap the walk.
    const auto type = it->symlink_status(st_ec).type();
    if (st_ec) continue;
    if (type == fs::file_type::directory) {
      if (depth < max_depth && !skipped_folder(p)) walk(p, depth + 1, best);
      continue;
    }
    if (type != fs::file_type::regular || hidden(p) || !is_image(p)) continue;
    std::error_code size_ec;
    const auto size = it->file_size(size_ec);
    if (size_ec || size < min_size) continue;
    const int cls = class_of(p);
    // Secondary images lose to all others, then depth outranks class: "art.jpg" at depth 1 (false,
    // 1, 1) beats "cover.jpg" at depth 2 (false, 2, 0), and both beat "back.jpg" at depth 1 (true,
    // 1, 2).
    const Key key{cls == 2, depth, cls, -static_cast<std::intmax_t>(size)};
    if (!best.key || key < *best.key) {
      best.key = key;
      best.path = p;
    }
  }
}

}  // namespace

std::optional<std::filesystem::path> find_cover_image(const std::filesystem::path& release_folder) {
  Best best;
  walk(start_folder(release_folder), 1, best);
  if (!best.key) return std::nullopt;
  return best.path;
}

}  // namespace morvel_core::covers
