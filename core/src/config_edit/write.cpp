// Writing config.toml durably, and the lock that keeps two writers from losing each other's change.

#include "morvel_core/config_edit.hpp"
#include "morvel_core/durable_write.hpp"

namespace morvel_core::config_edit {

namespace fs = std::filesystem;

fs::path temporary_sibling(const fs::path& path) { return durable_write::temporary_sibling(path); }

void write(const fs::path& path, std::string_view text) {
  durable_write::create_parent(path);
  durable_write::replace(path, text);
}

// The lock is held from the read to the write, so the text given to edit can't be outdated by
// another holder of the lock. A missing file reaches edit as nullopt. When edit returns nullopt,
// nothing is written and the caller gets nullopt too.
std::optional<std::string> edit_file(
    const fs::path& file, const std::function<std::optional<std::string>(const std::optional<std::string>&)>& edit) {
  durable_write::create_parent(file);
  const ConfigLock lock(file);
  std::optional<std::string> current;
  try {
    current = durable_write::read_if_exists(file);
  } catch (const std::system_error& e) {
    throw config::ConfigError::read(file, e.code());
  }
  std::optional<std::string> next = edit(current);
  if (next) write(file, *next);
  return next;
}

}  // namespace morvel_core::config_edit
