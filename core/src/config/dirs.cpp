// Where things live: the home directory, "~" in configured paths, the default configuration and
// data directories, and the one-time move of the older default directories.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/platform_dirs.hpp"
#include "morvel_core/os_error.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::config {
namespace {

constexpr std::string_view k_name = "tavernel";
constexpr std::string_view k_legacy_name = "morvel";

// stat follows symbolic links, so a dangling link counts as absent, and so does an entry that
// can't be examined for lack of permission.
bool entry_exists(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into buf, and the returned path copies it before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return result->pw_dir;
  return "/";
}

// With home /home/a, "~/Music" gives /home/a/Music. A form such as "~bob/x" is not expanded and
// stays a relative path.
std::filesystem::path expand_tilde(std::string_view text, const std::filesystem::path& home) {
  if (text == "~") return home;
  if (text.starts_with("~/")) return text.size() == 2 ? home : home / std::filesystem::path(text.substr(2));
  return std::filesystem::path(text);
}

std::filesystem::path data_dir_named(std::string_view name) {
  const auto base = platform::user_data_dir(home_dir());
  return (base ? *base : home_dir() / ".local" / "share") / name;
}

std::filesystem::path default_data_dir() { return data_dir_named(k_name); }

std::filesystem::path default_config_dir() { return home_dir() / ".config" / k_name; }

std::pair<std::filesystem::path, std::filesystem::path> legacy_default_dirs() {
  return {home_dir() / ".config" / k_legacy_name, data_dir_named(k_legacy_name)};
}

// Returns the directory to use from now on. The older one is moved only when it exists and the new
// one doesn't, so later runs stop at the first test.
std::filesystem::path settle_default_dir(const std::filesystem::path& new_dir, const std::filesystem::path& legacy,
                                         std::ostream& err) {
  if (entry_exists(new_dir) || !entry_exists(legacy)) return new_dir;
  std::error_code ignored;
  // rename needs the parent to exist. A failure here is ignored because the rename then fails too
  // and is reported below.
  std::filesystem::create_directories(new_dir.parent_path(), ignored);
  if (::rename(legacy.c_str(), new_dir.c_str()) == 0) return new_dir;
  // Saved at once, since the stat in entry_exists can overwrite errno.
  const int error = errno;
  // The new directory may have appeared since the first test, for example through another process
  // making the same move.
  if (entry_exists(new_dir)) return new_dir;
  err << fmt::format("Couldn't move {} to {}: {}. Using it where it is.\n", text::path_text(legacy),
                     text::path_text(new_dir), os_error_text(error));
  return legacy;
}

std::filesystem::path settle_default_dir(const std::filesystem::path& new_dir, const std::filesystem::path& legacy) {
  return settle_default_dir(new_dir, legacy, std::cerr);
}

}  // namespace morvel_core::config
