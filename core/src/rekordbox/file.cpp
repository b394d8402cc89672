// The collection file: replaced only when its text changes, through its temporary sibling.

#include <sys/stat.h>

#include "morvel_core/durable_write.hpp"
#include "morvel_core/rekordbox.hpp"

namespace morvel_core::rekordbox {

namespace fs = std::filesystem;

fs::path temporary_sibling(const fs::path& path) { return durable_write::temporary_sibling(path, "xml.morvel-tmp"); }

bool write(const fs::path& path, std::string_view text) {
  if (durable_write::holds(path, text)) return false;
  // A collection file that is a symbolic link keeps its link: the file it names gets the new text.
  const fs::path target = durable_write::final_target(path);
  durable_write::create_parent(target);
  durable_write::replace_in_turn(target, temporary_sibling(target), text);
  return true;
}

std::optional<std::int64_t> written_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace morvel_core::rekordbox
