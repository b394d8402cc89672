// Start-up removal of the temporary files that interrupted writes left behind.

#include "morvel_core/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "morvel_core/curation/tag_support.hpp"
#include "morvel_core/durable_write.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/transfer.hpp"

namespace morvel_core::leftovers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_component = "morvel_core::leftovers";
constexpr std::string_view k_suffix = ".morvel-tmp";

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the path when it is a regular file (never a folder, nor what a link names).
bool remove_file(const fs::path& path) {
  // lstat looks at the path itself, so a symbolic link fails the regular-file test instead of
  // being judged by its target.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::unlink(path.c_str()) == 0) return true;
  // errno is taken before the log call, whose own work could overwrite it.
  const std::error_code ec(errno, std::generic_category());
  log::warn(k_component, "couldn't remove a temporary file left by an interrupted write",
            {{"path", text::path_text(path)}, {"error", transfer::system_error_text(ec)}});
  return false;
}

std::size_t remove_art_temporaries(const fs::path& art_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(art_dir, ec);
  // A folder that can't be opened sets ec and yields 0; an error while stepping ends the scan and
  // keeps the count so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (is_art_temporary(name) && remove_file(it->path())) ++removed;
  }
  return removed;
}

}  // namespace

bool is_art_temporary(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(k_suffix)) return false;
  // ".morvel-tmp" alone passes both tests above with its single dot. The length then wraps round
  // to npos, inner becomes "morvel-tmp", and the size test below rejects it.
  const std::string_view inner = name.substr(1, name.size() - 1 - k_suffix.size());  // "{id}.{extension}"
  // 38 is the 36 characters of the id, the dot and at least one character of extension.
  if (inner.size() < 38 || inner[36] != '.' || !is_uuid(inner.substr(0, 36))) return false;
  const std::string_view ext = inner.substr(37);
  return ext.size() <= 10 && ext.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string_view::npos;
}

std::size_t remove_leftovers(db::Connection& conn, const fs::path& config_dir, const fs::path& data_dir) {
  std::size_t removed = 0;
  {
    const fs::path taxonomy = config_dir / "taxonomy.toml";
    const fs::path temporary = durable_write::temporary_sibling(taxonomy);
    // The lock is taken only when there is a temporary file to remove. An edit that held the lock
    // may have finished with the file meanwhile, so remove_file looks at it again once the lock is
    // held.
    if (struct stat st {}; ::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      try {
        const durable_write::FileLock lock(taxonomy);  // a taxonomy edit under way finishes first
        if (remove_file(temporary)) ++removed;
      } catch (const std::system_error& e) {
        log::warn(k_component, "couldn't lock the taxonomy to remove its temporary file", {{"error", e.what()}});
      }
    }
  }
  removed += remove_art_temporaries(data_dir / "art");
  // Tag writes have their temporary files beside no fixed folder, so their paths are derived from
  // the writes the database still lists as unfinished.
  for (const auto& path : curation::unfinished_tag_writes(conn)) {
    if (remove_file(transfer::temp_path_for(path))) ++removed;
  }
  return removed;
}

}  // namespace morvel_core::leftovers
