#pragma once
// The `settings` commands the menu-bar app runs: the settings as JSON, a full update read from
// standard input, and one more allowed tailnet login.

#include <filesystem>
#include <istream>
#include <ostream>
#include <string>

namespace morvel::settings_cmd {

// Each returns the exit status. Failures that belong on standard error are thrown (with causes);
// a settings error of `set` is printed as one JSON line on `out` and gives status 1.
int get(const std::filesystem::path& config_dir, std::ostream& out);
int set(const std::filesystem::path& config_dir, std::istream& in, std::ostream& out);
int allow_login(const std::filesystem::path& config_dir, const std::string& login, std::ostream& out);

}  // namespace morvel::settings_cmd
