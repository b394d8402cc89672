#pragma once
// Changes of config.toml that keep the user's comments, blank lines, key order and spacing, the one
// operation that writes it to disk, and the settings documents that the app exchanges with the
// server's `settings` command.
//
// Every edit is a function from the current text to a new text that has passed Config::parse; nothing
// is written by an edit. Writers hold the configuration lock from reading the file to the rename that
// replaces it (`edit_file` does all of it), so that two writers (the `settings` command and the running
// server) never lose one another's change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "morvel_core/config.hpp"
#include "morvel_core/durable_write.hpp"
#include "morvel_core/toml_edit.hpp"

namespace morvel_core::config_edit {

// ---- Edits ----

// The top-level standard table `name`, added empty at the end of the document when the document has no
// key of that name. Throws toml_edit::EditError when the key holds anything else (an inline table, a
// value, an array of tables); the edits below turn that into ConfigError::invalid with the key `name`.
toml_edit::Table section(toml_edit::Document& doc, std::string_view name);

// Puts `value` under `key`, keeping the old value's decoration (spacing after "=", trailing comment);
// an absent key is added after the table's last key.
void set(toml_edit::Table& table, std::string_view key, toml_edit::Value value);

// Adds a tailnet login to auth.allowed_logins unless it is there already (ASCII letters compared
// without case); the array is written anew on one line. Throws ConfigError.
std::string add_login(std::string_view text, std::string_view login, const std::filesystem::path& file,
                      const std::filesystem::path& home);

// The text with a tailscale.hostname that still holds the older default device name "morvel" changed to
// "tavernel" (its trailing comment kept in its column), or nothing when there is nothing to change.
// Throws ConfigError.
std::optional<std::string> rename_old_hostname(std::string_view text, const std::filesystem::path& file,
                                               const std::filesystem::path& home);

// ---- Writing ----

// The temporary sibling of a file: its extension replaced by "toml.morvel-tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Writes `text` to `path` durably, under a ConfigLock the caller holds: the parent folders are
// created, the text goes to the temporary sibling of the file `path` names (a symbolic link's target
// is written, the link stays), which takes the old file's mode and owner, is flushed to disk and
// renamed onto it, and the folder is flushed. Throws std::system_error naming the step and the file;
// a failure before the rename leaves the file as it was and no temporary file.
void write(const std::filesystem::path& path, std::string_view text);

// An exclusive advisory lock (flock) on "<file>.morvel-lock" beside the file, held while the object
// lives. Creates the lock file when needed (not its folder); throws std::system_error.
using ConfigLock = durable_write::FileLock;

// Under the lock: reads the file (nothing when it does not exist), calls `edit` with its text, and writes
// the text `edit` returns, if any. Returns what was written. A file that exists but can't be read gives
// ConfigError::read; errors of `edit` and of `write` pass through, and then nothing is written.
std::optional<std::string> edit_file(
    const std::filesystem::path& file,
    const std::function<std::optional<std::string>(const std::optional<std::string>& current)>& edit);

// ---- Settings documents ----

// The error object of the settings documents.
struct SettingsError {
  std::optional<std::string> key;
  std::string message;

  static SettingsError from_config(const config::ConfigError& error);
  friend bool operator==(const SettingsError&, const SettingsError&) = default;
};

struct FolderView {
  std::string name;
  std::string role;
  std::string path;
  bool exists = false;
  std::uint64_t settle_seconds = 60;
  friend bool operator==(const FolderView&, const FolderView&) = default;
};

struct SettingsView {
  std::string config_file;
  bool exists = false;
  std::string bind = "127.0.0.1:8686";
  std::vector<FolderView> folders;
  std::optional<std::string> keep_to;
  std::vector<std::string> allowed_logins;
  std::optional<SettingsError> error;
};

struct FolderUpdate {
  std::optional<std::string> original_name;
  std::string name;
  std::string role;
  std::string path;
  std::optional<std::uint64_t> settle_seconds;
};

struct SettingsUpdate {
  std::vector<FolderUpdate> folders;
  std::optional<std::string> keep_to;
  std::vector<std::string> allowed_logins;
  std::optional<std::uint16_t> https_port;
  std::optional<std::string> bind;
};

// A lenient reading of the settings the app edits; never fails (problems end up in `error`).
SettingsView view(const std::optional<std::string>& text, const std::filesystem::path& config_file,
                  const std::filesystem::path& home);

// The new text of config.toml for an update, validated with Config::parse; writes nothing. Throws
// ConfigError.
std::string apply(const std::optional<std::string>& text, const SettingsUpdate& update,
                  const std::filesystem::path& config_file, const std::filesystem::path& home);

// ---- JSON ----

// A settings update that can't be read: what() is the message with " at line {l} column {c}".
class UpdateReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line of compact JSON, members in ascending byte order of their keys (no line end).
std::string to_json(const SettingsView& view);
std::string to_json(const SettingsError& error);

// Reads a settings update; throws UpdateReadError.
SettingsUpdate parse_update(std::string_view json);

}  // namespace morvel_core::config_edit
