#pragma once
// What the last Rekordbox export did, kept in the shared state for the status endpoint.

#include <cstdint>
#include <optional>
#include <string>

namespace morvel::rekordbox_api {

struct LastExport {
  std::optional<std::string> error;
  std::uint32_t tracks = 0;
  std::uint32_t playlists = 0;
};

}  // namespace morvel::rekordbox_api
