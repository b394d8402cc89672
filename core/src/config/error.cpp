/*
 * Builds the errors that reading the configuration can end in. ConfigError is made by three
 * factories, for a file that can't be read, text that doesn't parse and a value refused under its
 * key. Each composes the display text with the file in front, and the constructor hands that to
 * std::runtime_error while the bare message stays in its own field. ReaderError names no file: it
 * carries a key path and a position, which describe() joins to the message.
 */
#include <fmt/format.h>

#include "morvel_core/os_error.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::config {
namespace {
// The system's description of an I/O error, as users see it: "No such file or directory (os error 2)".
// Text that is not UTF-8 is reported like a read error of its own.
std::string io_error_text(std::error_code ec) {
  if (ec == std::errc::illegal_byte_sequence) return "stream did not contain valid UTF-8";
  return os_error_text(ec);
}
}  // namespace

ConfigError::ConfigError(Kind kind, std::filesystem::path file, std::string key, std::string message,
                         std::error_code source, const std::string& display)
    : std::runtime_error(display),
      kind_(kind),
      file_(std::move(file)),
      key_(std::move(key)),
      message_(std::move(message)),
      source_(source) {}

ConfigError ConfigError::read(const std::filesystem::path& file, std::error_code source) {
  std::string message = io_error_text(source);
  // Formatted before the return, which moves message away.
  const std::string display = fmt::format("{}: can't read it: {}. Run `morvel init` to create one, or pass --config <dir>.",
                                          text::path_text(file), message);
  return ConfigError(Kind::Read, file, "", std::move(message), source, display);
}

ConfigError ConfigError::parse(const std::filesystem::path& file, std::string message) {
  const std::string display = fmt::format("{}: {}", text::path_text(file), message);
  return ConfigError(Kind::Parse, file, "", std::move(message), {}, display);
}

ConfigError ConfigError::invalid(const std::filesystem::path& file, std::string key, std::string message) {
  // Both key and message are moved in the next statement, so the display text has to be complete
  // first.
  const std::string display = fmt::format("{}: `{}`: {}", text::path_text(file), key, message);
  return ConfigError(Kind::Invalid, file, std::move(key), std::move(message), {}, display);
}

ReaderError::ReaderError(std::string message, std::string key_path, std::uint32_t line, std::uint32_t column)
    : std::runtime_error(std::move(message)), key_path_(std::move(key_path)), line_(line), column_(column) {}

std::string ReaderError::describe() const {
  std::string out = "TOML parse error";
  if (line_ > 0) out += fmt::format(" at line {}, column {}", line_, column_);
  if (!key_path_.empty()) out += fmt::format(" in `{}`", key_path_);
  out += ": ";
  out += what();
  return out;
}

}  // namespace morvel_core::config
