#pragma once
// The transcode service held in the shared state: the stream settings, the ffmpeg program found at
// start, and the disk cache of converted files. Each source file version is converted once
// (requests for one output wait for each other), at most two conversions run at a time, and the
// cache is kept under its size bound by evicting the least recently used files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/semaphore.hpp"
#include "morvel_core/config.hpp"
#include "morvel_core/unique_fd.hpp"

namespace morvel::transcode {

// The ffmpeg program: next to this program's executable, in each directory of PATH, then
// "/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg" and "/usr/bin/ffmpeg"; none when absent.
std::optional<std::filesystem::path> find_ffmpeg();

// A failed conversion; what() is the message the stream reports ("ffmpeg isn't installed",
// "couldn't run ffmpeg", "ffmpeg failed: ...", or the operating system's error text).
class TranscodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A converted file, opened while the conversion's lock was held: eviction may remove the name
// afterwards, the open file stays readable.
struct Converted {
  std::filesystem::path path;
  morvel_core::UniqueFd file;
};

// ffmpeg's arguments (after the program name) for one conversion.
std::vector<std::string> ffmpeg_arguments(const morvel_core::config::StreamConfig& settings,
                                          const std::filesystem::path& source, const std::filesystem::path& part);

class Transcoder {
 public:
  Transcoder(morvel_core::config::StreamConfig settings, std::optional<std::filesystem::path> ffmpeg);

  const std::optional<std::filesystem::path>& ffmpeg() const noexcept { return ffmpeg_; }
  // The file extensions (lower case, no dot) converted for streaming.
  const std::vector<std::string>& transcode_extensions() const noexcept { return settings_.transcode_extensions; }
  const morvel_core::config::StreamConfig& settings() const noexcept { return settings_; }

  // ffmpeg was found and the format is one of the extensions, byte for byte.
  bool handles(std::string_view format) const;
  // "audio/mpeg" or "audio/mp4", by codec.
  std::string content_type() const;
  // The cache file for the source as it is now (its metadata is read; blocking). Throws
  // std::system_error when the source's metadata cannot be read.
  std::filesystem::path output_for(const std::filesystem::path& source) const;

  // The converted file for `source` (a canonical path), made when missing. Waits without holding
  // a thread; a cancelled wait, or a converter that stopped writing (k_stall_limit), kills the
  // running ffmpeg, reaps it and removes its partial file. Throws TranscodeError.
  static boost::asio::awaitable<Converted> get(std::shared_ptr<const Transcoder> self, std::filesystem::path source);

  // Deletes the least recently used cache files until the cache fits its bound again: only regular
  // files named as the cache names them (see cache_files.hpp), never `kept`, and a partial file only
  // when no conversion has written it for an hour. Blocking; never fails.
  void evict(const std::filesystem::path& kept) const;

  // Output locks currently in the map (for tests: entries go when their last user does).
  std::size_t lock_count() const;

 private:
  struct OutputLock {
    async::Semaphore mutex{1};
    std::size_t users = 0;
  };
  class LockLease;
  LockLease lease(const std::filesystem::path& output) const;

  morvel_core::config::StreamConfig settings_;
  std::optional<std::filesystem::path> ffmpeg_;
  mutable std::mutex locks_mutex_;
  mutable std::map<std::filesystem::path, std::shared_ptr<OutputLock>> locks_;
  mutable async::Semaphore permits_{2};
};

}  // namespace morvel::transcode
