#pragma once
// Steps that every edit of config.toml shares.

#include <filesystem>
#include <string>
#include <string_view>

#include "morvel_core/config.hpp"
#include "morvel_core/toml_edit.hpp"

namespace morvel_core::config_edit::detail {

// The text read by the TOML editor; a text it refuses gives ConfigError::parse with its message.
toml_edit::Document read_document(std::string_view text, const std::filesystem::path& file);

// The printed document once Config::parse has accepted it; its ConfigError passes through.
std::string validated(const toml_edit::Document& doc, const std::filesystem::path& file,
                      const std::filesystem::path& home);

// Runs `fn`, turning an edit the document refuses into ConfigError::invalid for `key`.
template <typename Fn>
auto guarded(const std::filesystem::path& file, const std::string& key, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const toml_edit::EditError& e) {
    throw config::ConfigError::invalid(file, key, e.what());
  }
}

}  // namespace morvel_core::config_edit::detail
