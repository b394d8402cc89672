#pragma once
// The transcode service held in the shared state: the stream settings and the ffmpeg program found
// at start. Streaming and the transcode cache build on it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "morvel_core/config.hpp"

namespace morvel::transcode {

// The ffmpeg program: next to this program's executable, in each directory of PATH, then
// "/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg" and "/usr/bin/ffmpeg"; none when absent.
std::optional<std::filesystem::path> find_ffmpeg();

class Transcoder {
 public:
  Transcoder(morvel_core::config::StreamConfig settings, std::optional<std::filesystem::path> ffmpeg);

  const std::optional<std::filesystem::path>& ffmpeg() const noexcept { return ffmpeg_; }
  // The file extensions (lower case, no dot) converted for streaming.
  const std::vector<std::string>& transcode_extensions() const noexcept { return settings_.transcode_extensions; }
  const morvel_core::config::StreamConfig& settings() const noexcept { return settings_; }

 private:
  morvel_core::config::StreamConfig settings_;
  std::optional<std::filesystem::path> ffmpeg_;
};

}  // namespace morvel::transcode
