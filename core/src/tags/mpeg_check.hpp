#pragma once
// A quick check that a file holds MPEG audio: after any ID3v2 tags, three consecutive, consistent
// frame headers within the first 64 KiB. Noise renamed to .mp3 fails it.

#include "tags/fd_stream.hpp"

namespace morvel_core::tags::detail {

bool looks_like_mpeg(const FdStream& stream);

}  // namespace morvel_core::tags::detail
