/*
 * Changes an outdated hostname in config.toml in two passes: a plain read decides whether anything
 * needs changing, and only then does the locked edit run. Both passes use the same `config_edit`
 * function, so they judge the text by one rule. `ConfigError` and `std::system_error` from the
 * edit end here, so neither stops the start.
 */
#include "rename_old_hostname.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "morvel_core/config.hpp"
#include "morvel_core/config_edit.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/platform_words.hpp"
#include "morvel_core/text.hpp"

namespace morvel {
namespace {

namespace config = morvel_core::config;
namespace config_edit = morvel_core::config_edit;
namespace log = morvel_core::log;

constexpr std::string_view k_component = "morvel";

std::string_view this_computer() { return morvel_core::platform_words().this_computer; }

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that is missing or can't be opened gives nothing, while an empty file gives an empty
  // string.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Text cut short by a read error is dropped, so that a partial file is never judged.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

void rename_old_hostname(const std::filesystem::path& config_dir) {
  const std::filesystem::path file = config_dir / "config.toml";
  const std::filesystem::path home = config::home_dir();
  // A first look without the lock, so that a file needing no change is never locked or written.
  const std::optional<std::string> text = read_text(file);
  if (!text) return;
  try {
    if (!config_edit::rename_old_hostname(*text, file, home)) return;
  } catch (const config::ConfigError& e) {
    log::warn(k_component, fmt::format("couldn't rename {} on the tailnet: {}", this_computer(), e.what()));
    return;
  }
  try {
    const auto written = config_edit::edit_file(file, [&](const std::optional<std::string>& current) {
      // Judged again on the text read under the lock, since the file may have changed after the
      // first look; if it has gone meanwhile, there is nothing to rename.
      return current ? config_edit::rename_old_hostname(*current, file, home) : std::nullopt;
    });
    if (written) {
      log::info(k_component, fmt::format("{} is now \"tavernel\" on the tailnet (was \"morvel\")", this_computer()));
    }
  } catch (const config::ConfigError& e) {
    // The file changed between the two reads: it is read again, and judged, by the load that follows.
    if (e.kind() != config::ConfigError::Kind::Read) {
      log::warn(k_component, fmt::format("couldn't rename {} on the tailnet: {}", this_computer(), e.what()));
    }
  } catch (const std::system_error& e) {
    // A failure of the file system rather than of the config's content, so the message gives the
    // path and the system's own text.
    log::warn(k_component, fmt::format("couldn't rename {} on the tailnet in {}: {}", this_computer(),
                                       morvel_core::text::path_text(file), e.code().message()));
  }
}

}  // namespace morvel
