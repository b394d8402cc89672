#pragma once
// The configuration file config.toml: its raw sections as written, the validated Config the whole
// server works from, the error of every configuration operation, the configuration and data
// directories, and the commented starter file.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "morvel_core/glob.hpp"
#include "morvel_core/platform_words.hpp"

namespace morvel_core::config {

// ---- Enumerations (first value = default of its key) ----

enum class AuthMode { tailscale, none };
enum class Role { inbox, library };
enum class Transfer { copy, move };
enum class OnCollision { suffix, skip };
enum class BatchOrder { newest_first, oldest_first };
enum class DeleteMode { folder, trash, permanent };
enum class Codec { mp3, aac };

// The text of each value as config.toml writes it ("tailscale", "library", "newest_first", ...).
std::string_view to_string(AuthMode v);
std::string_view to_string(Role v);
std::string_view to_string(Transfer v);
std::string_view to_string(OnCollision v);
std::string_view to_string(BatchOrder v);
std::string_view to_string(DeleteMode v);
std::string_view to_string(Codec v);

// ---- Defaults ----

std::vector<std::string> default_extensions();      // mp3 aiff aif wav flac m4a
std::string default_batch_format();                 // "%Y%m%d"
std::vector<std::string> default_transcode_exts();  // aiff aif
std::string default_cache_dir();                    // "~/.cache/tavernel/transcode"
std::string default_xml_path();                     // "~/Music/tavernel/rekordbox.xml"

// ---- Raw sections, as written in the file ----

struct ServerConfig {
  std::string bind = "127.0.0.1:8686";
};

struct AuthConfig {
  AuthMode mode = AuthMode::tailscale;
  std::vector<std::string> allowed_logins;
};

struct TailscaleConfig {
  std::string hostname = "tavernel";
  std::optional<std::uint16_t> https_port;
};

struct RawFolder {
  std::string name;
  Role role = Role::inbox;
  std::string path;
  std::vector<std::string> ignore;
  std::uint64_t settle_seconds = 60;
};

struct ScanConfig {
  std::vector<std::string> extensions = default_extensions();
  bool watch = true;
};

struct InboxConfig {
  std::optional<std::string> keep_to;
  std::string batch_format = default_batch_format();
  Transfer transfer = Transfer::copy;
  bool flatten = true;
  OnCollision on_collision = OnCollision::suffix;
  std::string rename_template;
  std::uint32_t recent_batches = 5;
};

struct TaggingConfig {
  std::uint8_t start_offset_percent = 30;
  bool auto_advance = true;
  BatchOrder batch_order = BatchOrder::newest_first;
};

struct TagsConfig {
  std::optional<std::string> album_template;
  bool write_genre_field = true;
  bool keep_original_album = true;
  bool verify_after_write = true;
};

struct RawDelete {
  DeleteMode mode = DeleteMode::folder;
  std::optional<std::string> folder;
  std::uint64_t undo_seconds = 10;
};

struct RawStream {
  std::vector<std::string> transcode_extensions = default_transcode_exts();
  Codec transcode_codec = Codec::mp3;
  std::uint32_t transcode_bitrate_kbps = 320;
  std::string cache_dir = default_cache_dir();
  double cache_max_gb = 10.0;
};

struct RawRekordbox {
  std::string xml_path = default_xml_path();
  bool auto_export = true;
  std::uint64_t debounce_seconds = 15;
  bool colour_by_energy = true;
  bool playlist_per_batch = true;
};

// The top level of config.toml. `delete_` is the [delete] section (delete is a C++ keyword).
struct RawConfig {
  ServerConfig server;
  AuthConfig auth;
  TailscaleConfig tailscale;
  std::vector<RawFolder> folder;
  ScanConfig scan;
  InboxConfig inbox;
  TaggingConfig tagging;
  TagsConfig tags;
  RawDelete delete_;
  RawStream stream;
  RawRekordbox rekordbox;
};

// A problem found while reading the text into RawConfig. what() is the plain message ("missing
// field `mode`"); key_path() the keys down to the value at fault ("auth", "folder[0].role"; empty for
// the top level or a syntax error); line()/column() where the text at fault starts (1-based, 0 when
// unknown). describe() is the message with its position, as users see it.
class ReaderError : public std::runtime_error {
 public:
  ReaderError(std::string message, std::string key_path, std::uint32_t line, std::uint32_t column);
  const std::string& key_path() const { return key_path_; }
  std::uint32_t line() const { return line_; }
  std::uint32_t column() const { return column_; }
  std::string describe() const;

 private:
  std::string key_path_;
  std::uint32_t line_;
  std::uint32_t column_;
};

// Reads the whole text of config.toml (UTF-8) into the raw sections; throws ReaderError.
RawConfig read_raw(std::string_view text);

// ---- Validated configuration ----

// An IP address (always loopback once validated) and a port.
struct SocketAddress {
  std::string ip;  // canonical text: "127.0.0.1", "::1"
  std::uint16_t port = 0;
  bool v6 = false;
  // "127.0.0.1:8686" or "[::1]:8686".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Parses "a.b.c.d:port" or "[v6]:port" (no host names); none for anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

struct Folder {
  std::string name;
  std::filesystem::path path;
  std::vector<std::string> ignore;
  glob::GlobSet ignore_set;
  Role role = Role::inbox;
  std::uint64_t settle_seconds = 60;
};

struct DeleteConfig {
  DeleteMode mode = DeleteMode::folder;
  std::optional<std::filesystem::path> folder;
  std::uint64_t undo_seconds = 10;
};

struct StreamConfig {
  std::vector<std::string> transcode_extensions;
  Codec transcode_codec = Codec::mp3;
  std::uint32_t transcode_bitrate_kbps = 320;
  std::filesystem::path cache_dir;
  std::uint64_t cache_max_bytes = 0;
};

struct RekordboxConfig {
  std::filesystem::path xml_path;
  bool auto_export = true;
  std::uint64_t debounce_seconds = 15;
  bool colour_by_energy = true;
  bool playlist_per_batch = true;
};

// The error of every configuration operation. what() is the display text users see.
class ConfigError : public std::runtime_error {
 public:
  enum class Kind { Read, Parse, Invalid };

  // "{file}: can't read it: {source}. Run `morvel init` to create one, or pass --config <dir>."
  static ConfigError read(const std::filesystem::path& file, std::error_code source);
  // "{file}: {message}"
  static ConfigError parse(const std::filesystem::path& file, std::string message);
  // "{file}: `{key}`: {message}"
  static ConfigError invalid(const std::filesystem::path& file, std::string key, std::string message);

  Kind kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }
  // The key path for Invalid; empty otherwise.
  const std::string& key() const { return key_; }
  // The message without file and key (for Read: the I/O error's text).
  const std::string& message() const { return message_; }
  // The I/O error for Read; empty otherwise.
  std::error_code source() const { return source_; }

 private:
  ConfigError(Kind kind, std::filesystem::path file, std::string key, std::string message, std::error_code source,
              const std::string& display);
  Kind kind_;
  std::filesystem::path file_;
  std::string key_;
  std::string message_;
  std::error_code source_;
};

class Config {
 public:
  std::filesystem::path file;
  SocketAddress bind;
  AuthConfig auth;
  TailscaleConfig tailscale;
  std::vector<Folder> folders;
  ScanConfig scan;
  InboxConfig inbox;  // keep_to always present
  TaggingConfig tagging;
  TagsConfig tags;
  DeleteConfig delete_;  // the [delete] section, folder always present
  StreamConfig stream;
  RekordboxConfig rekordbox;

  // Reads and validates a config.toml text. `file` is recorded in the result and every error;
  // `home` is what a leading "~" stands for. Throws ConfigError; reads and writes nothing.
  static Config parse(std::string_view text, const std::filesystem::path& file, const std::filesystem::path& home);
  // Reads "config.toml" in `dir` and parses it with home_dir(). Throws ConfigError (Read when the
  // file can't be read or isn't UTF-8; the I/O error is also nested as the cause).
  static Config load(const std::filesystem::path& dir);

  // The directory holding config.toml ("." when `file` has no parent).
  std::filesystem::path dir() const;
  // The library folder named by inbox.keep_to.
  const Folder& keep_folder() const;
  // The folder with exactly this name, or none.
  const Folder* folder(std::string_view name) const;
  // The first folder whose path contains `path` by whole components (its own path included).
  const Folder* folder_of(const std::filesystem::path& path) const;
  // Whether the login equals an allowed login, ignoring the case of ASCII letters.
  bool is_login_allowed(std::string_view login) const;
};

// 1 to 63 ASCII letters, digits and "-", not starting or ending with "-".
bool valid_hostname(std::string_view name);

// Whether `prefix` is `path` or one of its ancestors, by whole components (no file-system access;
// empty components from doubled or trailing slashes are passed over).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// ---- Directories ----

// The user's home directory; "/" when the platform reports none.
std::filesystem::path home_dir();
// "~" and "~/rest" stand for the home directory; any other text is taken as it is.
std::filesystem::path expand_tilde(std::string_view text, const std::filesystem::path& home);
// The per-user application data directory for `name` (Linux: $XDG_DATA_HOME/name, else
// ~/.local/share/name; macOS: ~/Library/Application Support/name).
std::filesystem::path data_dir_named(std::string_view name);
std::filesystem::path default_data_dir();    // data_dir_named("tavernel")
std::filesystem::path default_config_dir();  // ~/.config/tavernel
// The configuration and data directories of the older default name, in that order.
std::pair<std::filesystem::path, std::filesystem::path> legacy_default_dirs();
// The directory to use: `new_dir` when it exists or `legacy` doesn't; otherwise `legacy` is moved
// to `new_dir` by one rename. A failed move is reported on `err` and `legacy` is used. Never fails.
std::filesystem::path settle_default_dir(const std::filesystem::path& new_dir, const std::filesystem::path& legacy,
                                         std::ostream& err);
std::filesystem::path settle_default_dir(const std::filesystem::path& new_dir, const std::filesystem::path& legacy);

// ---- Starter file ----

// The commented config.toml a new user starts from, with an optional Inbox folder, one Library
// folder and the allowed logins, its comments in the running platform's words. Builds text only.
std::string starter_config(const std::optional<std::string>& inbox, std::string_view library,
                           const std::vector<std::string>& logins);
// The same in the words given.
std::string starter_config(const std::optional<std::string>& inbox, std::string_view library,
                           const std::vector<std::string>& logins, const PlatformWords& words);

// A TOML basic string holding exactly `s` (quotes, backslashes and control characters escaped).
std::string toml_quote(std::string_view s);

}  // namespace morvel_core::config
