#include "cli/scan_cmd.hpp"

#include <fmt/format.h>

#include <chrono>

#include "load_taxonomy.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/data_lock.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/scanner.hpp"

namespace morvel {

void scan(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
          const std::optional<std::string>& only_folder, std::ostream& out) {
  // Not beside a server on the same data folder: its scans, keeps and repairs see the same files.
  const morvel_core::data_lock::DataFolderLock lock(data_dir, "scan");
  const auto config = morvel_core::config::Config::load(config_dir);
  const std::string db_path = (data_dir / "morvel.db").string();
  auto conn = morvel_core::db::open(db_path);
  // The log is copied into the database file while the next files' tags are read.
  const morvel_core::db::Checkpointer checkpointer(db_path);
  morvel_core::db::leave_checkpoints_to_background(conn);
  const auto taxonomy = load_taxonomy(config, conn);
  for (const auto& folder : config.folders) {
    if (only_folder && folder.name != *only_folder) continue;
    const auto report =
        morvel_core::scanner::scan_folder(conn, config, taxonomy.get(), folder, std::chrono::system_clock::now());
    if (report.exists) {
      out << fmt::format("{}: {} tracks ({} read), {} settling, {} ignored, {} unreadable, {} missing\n", folder.name,
                         report.seen, report.probed, report.settling, report.ignored, report.unreadable,
                         report.missing);
    } else {
      out << fmt::format("{}: {} doesn't exist\n", folder.name, folder.path.string());
    }
    out.flush();
  }
}

}  // namespace morvel
