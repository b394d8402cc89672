/*
 * Reads and changes config.toml for a program that talks JSON. Reading goes through
 * read_if_exists, while both changing commands go through locked_edit with a callback that turns
 * the current text into the new one. Failures to read or write the file are thrown with the path
 * as context; `set` catches what is wrong with the settings themselves and prints it as JSON.
 */
#include "cli/settings_cmd.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "morvel_core/config.hpp"
#include "morvel_core/config_edit.hpp"
#include "morvel_core/text.hpp"

namespace morvel::settings_cmd {
namespace {

namespace cfg = morvel_core::config;
namespace edit = morvel_core::config_edit;

std::filesystem::path config_file(const std::filesystem::path& dir) { return dir / "config.toml"; }

// Call it only from a catch block: the exception being handled becomes the cause, and outside of
// one there would be none.
[[noreturn]] void fail_with_context(const std::string& context) { std::throw_with_nested(std::runtime_error(context)); }

// The file's text, or none when it does not exist; any other failure is "can't read {path}".
std::optional<std::string> read_if_exists(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, before another library call can change errno.
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    try {
      // Thrown only to be caught right below, so that the system's message becomes the nested
      // cause.
      throw std::system_error(err, std::generic_category());
    } catch (...) {
      fail_with_context("can't read " + path.string());
    }
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    try {
      throw std::runtime_error("read error");
    } catch (...) {
      fail_with_context("can't read " + path.string());
    }
  }
  return text;
}

// Returns the exit status, so a caller can return the call itself.
int report(const edit::SettingsError& error, std::ostream& out) {
  out << "{\"error\":" << edit::to_json(error) << "}\n";
  out.flush();
  return 1;
}

// Runs a locked edit of config.toml, giving read and write failures their context; a ConfigError
// from the edit itself passes through untouched.
void locked_edit(const std::filesystem::path& path,
                 const std::function<std::optional<std::string>(const std::optional<std::string>&)>& fn) {
  try {
    edit::edit_file(path, fn);
  } catch (const cfg::ConfigError& e) {
    // The new exception is no longer a ConfigError, so `set` doesn't turn an unreadable file into
    // a settings error; it goes to standard error.
    if (e.kind() == cfg::ConfigError::Kind::Read) fail_with_context("can't read " + path.string());
    throw;
  } catch (const std::system_error&) {
    fail_with_context("can't write " + path.string());
  }
}

}  // namespace

int get(const std::filesystem::path& config_dir, std::ostream& out) {
  const auto path = config_file(config_dir);
  // A missing file isn't an error here: view() gets the empty optional.
  const auto text = read_if_exists(path);
  out << edit::to_json(edit::view(text, path, cfg::home_dir())) << "\n";
  return 0;
}

int set(const std::filesystem::path& config_dir, std::istream& in, std::ostream& out) {
  const auto path = config_file(config_dir);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("can't read the settings from standard input");

  edit::SettingsUpdate update;
  try {
    // Parsed before the file is touched, so malformed JSON changes nothing. The error then names
    // no key.
    update = edit::parse_update(buf.str());
  } catch (const edit::UpdateReadError& e) {
    return report({std::nullopt, std::string("unexpected settings JSON: ") + e.what()}, out);
  }
  // Only an existing file that can't be read is an error; a missing one gets the starter text.
  read_if_exists(path);
  try {
    locked_edit(path, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
      // Works on the text that edit_file passes in, not on the one read above.
      return edit::apply(current, update, path, cfg::home_dir());
    });
  } catch (const cfg::ConfigError& e) {
    return report(edit::SettingsError::from_config(e), out);
  }
  out << "{\"ok\":true}\n";
  return 0;
}

int allow_login(const std::filesystem::path& config_dir, const std::string& login, std::ostream& out) {
  const std::string trimmed(morvel_core::text::trim(login));
  if (trimmed.empty()) throw std::runtime_error("give the Tailscale login to allow");
  const auto path = config_file(config_dir);
  locked_edit(path, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
    if (!current) {
      try {
        // Unlike `set`, this command needs an existing file. The system_error is wrapped before it
        // leaves the callback; thrown bare, locked_edit would catch it and say "can't write".
        throw std::system_error(ENOENT, std::generic_category());
      } catch (...) {
        fail_with_context("can't read " + path.string());
      }
    }
    return edit::add_login(*current, trimmed, path, cfg::home_dir());
  });
  out << "{\"ok\":true}\n";
  return 0;
}

}  // namespace morvel::settings_cmd
