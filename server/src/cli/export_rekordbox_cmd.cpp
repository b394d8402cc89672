/*
 * Exports the library as a Rekordbox collection file. The data folder lock is taken before the
 * configuration and database are opened and is held to the end; the document is built inside a
 * transaction, and the file is written after it.
 */
#include "cli/export_rekordbox_cmd.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>

#include "load_taxonomy.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/data_lock.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/rekordbox.hpp"
#include "morvel_core/text.hpp"

namespace morvel {

namespace rb = morvel_core::rekordbox;

void export_rekordbox(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
                      const std::optional<std::filesystem::path>& out_path, std::ostream& out) {
  // Not beside a server on the same data folder: it exports for itself.
  const morvel_core::data_lock::DataFolderLock lock(data_dir, "export-rekordbox");
  const auto config = morvel_core::config::Config::load(config_dir);
  auto conn = morvel_core::db::open((data_dir / "morvel.db").string());
  const auto taxonomy = load_taxonomy(config, conn);
  // One read transaction: the reload mark, the tracks written since and the collection agree.
  const auto [needs, doc] = conn.transaction([&] {
    // Computed before the build, which takes the same list; it is returned too, for the closing
    // message.
    auto changed = rb::tags_changed_since(conn, rb::reloaded_at(conn));
    auto built = rb::build(conn, *taxonomy, config, rb::k_version, changed);
    return std::pair(std::move(changed), std::move(built));
  });
  const std::filesystem::path path = out_path.value_or(config.rekordbox.xml_path);
  const std::string shown = morvel_core::text::path_text(path);
  bool written = false;
  try {
    // False is no failure: it gives the "Unchanged:" line. Failures arrive as exceptions.
    written = rb::write(path, doc.xml);
  } catch (...) {
    // Keeps the original error nested, so that format_error prints it under "Caused by:".
    std::throw_with_nested(std::runtime_error("couldn't write " + shown));
  }
  out << fmt::format("{} {} tracks and {} playlists in {}\n", written ? "Wrote" : "Unchanged:", doc.tracks,
                     doc.playlists, shown);
  if (!needs.empty()) {
    out << fmt::format(
        "{} tracks have new tags since you last ran Reload Tag (playlist Tavernel/Needs Reload Tag).\n",
        needs.size());
  }
}

}  // namespace morvel
