#include "cli/init_cmd.hpp"

#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "morvel_core/os_error.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/config_edit.hpp"
#include "morvel_core/durable_write.hpp"
#include "morvel_core/text.hpp"

namespace morvel {
namespace {

namespace config = morvel_core::config;

std::runtime_error already_exists(const std::filesystem::path& file) {
  return std::runtime_error(fmt::format("{} already exists. Edit it, or pass --force to replace it.",
                                        morvel_core::text::path_text(file)));
}

// Throws the system's error as the cause of `context`.
[[noreturn]] void fail_with_os_error(const std::string& context, int error) {
  try {
    throw std::runtime_error(morvel_core::os_error_text(error));
  } catch (const std::runtime_error&) {
    std::throw_with_nested(std::runtime_error(context));
  }
}

// Writes the text into a file that this call creates, or with `replace` puts it in place of the
// file there through a flushed temporary sibling and a rename, under the configuration lock: a
// failed write leaves the old file as it was and no partial file anywhere.
void write_file(const std::filesystem::path& file, std::string_view text, bool replace) {
  try {
    if (replace) {
      const morvel_core::config_edit::ConfigLock writers(file);
      morvel_core::durable_write::replace(file, text);
      return;
    }
    if (morvel_core::durable_write::create_new(file, text)) return;
  } catch (const std::system_error& e) {
    fail_with_os_error("can't write " + morvel_core::text::path_text(file), e.code().value());
  }
  throw already_exists(file);
}

// A folder given on the command line as it goes into config.toml: relative to the directory the
// command runs in made absolute, so the folder doesn't depend on where `serve` starts later; "~"
// paths stay as typed (the configuration reads them against the home directory).
std::filesystem::path absolute_folder(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  if (folder.empty() || text == "~" || text.starts_with("~/")) return folder;
  std::filesystem::path out = std::filesystem::absolute(folder).lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();  // no trailing "/"
  return out;
}

}  // namespace

void init(const std::filesystem::path& config_dir, const InitOptions& opts, std::ostream& out) {
  const auto file = config_dir / "config.toml";
  std::error_code ec;
  if (!opts.force && std::filesystem::exists(file, ec)) throw already_exists(file);

  std::vector<std::string> logins;
  for (const auto& login : opts.logins)
    if (!morvel_core::text::trim(login).empty()) logins.push_back(login);
  const std::optional<std::string> inbox =
      opts.inbox ? std::optional(absolute_folder(*opts.inbox).string()) : std::nullopt;
  const std::string text = config::starter_config(inbox, absolute_folder(opts.library).string(), logins);

  std::string bind;
  try {
    bind = config::Config::parse(text, file, config::home_dir()).bind.to_string();
  } catch (const config::ConfigError&) {
    std::throw_with_nested(std::runtime_error("generated config is invalid"));
  }

  if (!std::filesystem::create_directories(config_dir, ec) && ec)
    fail_with_os_error("can't create " + morvel_core::text::path_text(config_dir), ec.value());
  write_file(file, text, opts.force);

  out << "Wrote " << morvel_core::text::path_text(file) << "\n"
      << "Next: start the server with `morvel serve` (with the same --config, if you gave one), then open http://"
      << bind << " in a browser on this computer.\n";
}

}  // namespace morvel
