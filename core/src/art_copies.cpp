/*
 * Deletes cover copies, files in one folder named by a track id plus an image extension. One call
 * removes the copies of a given track; the other lists the folder and removes those whose id has
 * no library track in the database. Both unlink through one helper that logs a failure and carries
 * on, so the counts hold only files really deleted.
 */
#include "morvel_core/art_copies.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "morvel_core/ids.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/transfer.hpp"

namespace morvel_core::art_copies {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_component = "morvel_core::art_copies";
constexpr std::array<std::string_view, 3> k_extensions = {"jpg", "jpeg", "png"};

// Unlinks a regular file (never a folder, nor what a link names); a file already gone counts as
// nothing.
bool remove_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  const std::error_code ec(errno, std::generic_category());
  log::warn(k_component, "couldn't remove a track's cover copy",
            {{"path", text::path_text(path)}, {"error", transfer::system_error_text(ec)}});
  return false;
}

}  // namespace

bool is_art_copy(std::string_view name) {
  // The length test runs first so that index 36 exists: 36 id characters, a dot and at least one
  // extension character make 38.
  if (name.size() < 38 || name[36] != '.' || !ids::is_id(name.substr(0, 36))) return false;
  const std::string_view ext = name.substr(37);
  for (const auto known : k_extensions) {
    if (ext == known) return true;
  }
  return false;
}

std::size_t remove_art_copy(const fs::path& art_dir, std::string_view track_id) {
  if (!ids::is_id(track_id)) return 0;
  std::size_t removed = 0;
  for (const auto ext : k_extensions) {
    if (remove_file(art_dir / (std::string(track_id) + "." + std::string(ext)))) ++removed;
  }
  return removed;
}

std::size_t remove_orphan_art(db::Connection& conn, const fs::path& art_dir) {
  std::vector<fs::path> copies;
  std::error_code ec;
  fs::directory_iterator it(art_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Paths are gathered first and unlinked later, so the folder does not change under the
    // iterator; a listing error ends the loop but keeps what was found.
    if (is_art_copy(it->path().filename().native())) copies.push_back(it->path());
  }
  if (copies.empty()) return 0;
  auto kept = conn.prepare("SELECT 1 FROM tracks WHERE id = ?1 AND role = 'library'");
  std::size_t removed = 0;
  for (const auto& path : copies) {
    kept.reset();
    kept.bind(1, path.filename().native().substr(0, 36));
    if (!kept.step() && remove_file(path)) ++removed;
  }
  return removed;
}

}  // namespace morvel_core::art_copies
