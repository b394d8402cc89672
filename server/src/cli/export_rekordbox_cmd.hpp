#pragma once

#include <filesystem>
#include <optional>
#include <ostream>

namespace morvel {

// `morvel export-rekordbox`: writes the collection file once (to `out` when given, else to
// rekordbox.xml_path) and says whether it wrote it or found it unchanged, and how many tracks need
// a Reload Tag in Rekordbox.
void export_rekordbox(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
                      const std::optional<std::filesystem::path>& out_path, std::ostream& out);

}  // namespace morvel
