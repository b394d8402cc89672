#pragma once
// Square JPEG covers for the web client: a source picture (an image file, or the picture embedded
// in an audio file) scaled and cut to 160 or 600 pixels, kept in a disk cache named after the
// source's path, size and time. Runs on blocking threads; at most 4 renders at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/semaphore.hpp"

namespace morvel::covers {

inline constexpr std::uint32_t k_thumb_side = 160;
inline constexpr std::uint32_t k_large_side = 600;
inline constexpr int k_quality = 82;
// Image files beyond this are not read (a WARN, no picture).
inline constexpr std::uint64_t k_image_file_limit = 64ULL * 1024 * 1024;

// The process-wide render limit (4), shared by the release cover and the track art.
async::Semaphore& permits();

// The JPEG for the source, from the cache or rendered and stored there; none when there is no
// usable picture (a picture that cannot be decoded is logged at WARN "can't decode cover image").
// Throws on an unreadable image file, an encoding failure or a cache that cannot be written.
// Blocking.
std::optional<std::string> render(const std::filesystem::path& source, bool embedded, bool large,
                                  const std::filesystem::path& cache);

// A release's cover: its folder's cover image, else the first picture embedded in the first three
// of `files`. Blocking.
std::optional<std::string> cover_blocking(const std::filesystem::path& release_folder,
                                          const std::vector<std::filesystem::path>& files, bool large,
                                          const std::filesystem::path& cache);

}  // namespace morvel::covers
