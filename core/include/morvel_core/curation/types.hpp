#pragma once
// The records that keep and undo hand from one stage to the next.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "morvel_core/curation/destinations.hpp"

namespace morvel_core::curation {

// One planned transfer of a keep. Its destination stays reserved (no other keep plans it) as long
// as a copy of the plan lives: drop it once the keep was recorded or given up.
struct PlannedKeep {
  std::string id;
  std::filesystem::path from;
  std::filesystem::path to;
  std::shared_ptr<const Reservation> reservation;
};

// Which file a keep put at its destination: the same file keeps its device and inode however its
// name, bytes or times change, and another file found at that path (a drive mounted again, a folder
// put back) has other ones.
struct KeptFile {
  std::int64_t device = 0;
  std::int64_t inode = 0;
  bool operator==(const KeptFile&) const = default;
};

// One planned undo of a kept track.
struct PlannedUndo {
  std::string transfer_id;
  std::string track_id;
  std::filesystem::path from;  // the Inbox path the track was kept from
  std::filesystem::path to;    // where it was kept to
  bool copy = true;            // the keep copied (true) or moved (false) the file
  std::optional<std::filesystem::path> created_dir;
  std::optional<KeptFile> kept;  // the file the keep put at `to` (none in records made before it was noted)
};

// The failure of one track of a batch operation; JSON {"id", "error"}.
struct ItemError {
  std::string id;
  std::string error;
  bool operator==(const ItemError&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ItemError& e);
// For test failure messages.
void PrintTo(const ItemError& e, std::ostream* os);

struct KeepPlan {
  std::vector<PlannedKeep> planned;
  std::vector<ItemError> failed;
};

struct UndoPlan {
  std::vector<PlannedUndo> planned;
  std::vector<ItemError> failed;
};

// What the file step of a keep did: the folder it created for the destination, or the error text.
struct PerformedKeep {
  std::optional<std::filesystem::path> created_dir;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

}  // namespace morvel_core::curation
