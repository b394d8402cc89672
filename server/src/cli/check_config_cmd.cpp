#include "cli/check_config_cmd.hpp"

#include <fmt/format.h>

#include "morvel_core/config.hpp"
#include "morvel_core/text.hpp"

namespace morvel {
namespace {

// The text padded on the right with spaces to `width` characters; a longer text is kept whole.
std::string pad_right(std::string_view s, std::size_t width) {
  const std::size_t chars = morvel_core::text::to_u32(s).size();
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

void check_config(const std::filesystem::path& config_dir, std::ostream& out) {
  namespace config = morvel_core::config;
  const config::Config cfg = config::Config::load(config_dir);
  out << morvel_core::text::path_text(cfg.file) << " is valid.\n";
  for (const auto& f : cfg.folders) {
    std::error_code ec;
    const bool exists = std::filesystem::is_directory(f.path, ec);
    out << "  " << pad_right(config::to_string(f.role), 8) << ' ' << pad_right(f.name, 12) << ' '
        << morvel_core::text::path_text(f.path) << (exists ? "" : "  (doesn't exist yet)") << '\n';
  }
}

}  // namespace morvel
