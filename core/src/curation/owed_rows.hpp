#pragma once
// Reading the JSON columns of owed rows strictly: anything but the expected shape is an
// UnreadableRow naming the column and what is wrong, never an empty list.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvel_core/curation/owed.hpp"
#include "morvel_core/curation/set_aside.hpp"

namespace morvel_core::curation::detail {

// The columns of an owed_tag_writes row, in the order owed_of reads them.
inline constexpr std::string_view owed_columns =
    "track_id, version, due_at, undo_token, job_id, drop_labels, size, mtime, ctime, device, inode, file_tags, asked_at, "
    "duration_ms";

// drop_labels: a JSON array of texts.
std::vector<std::string> labels_of(std::string_view text);
// The texts of a drop_labels list, also of one cut or broken: every whole text in it (none when
// it holds none).
std::vector<std::string> readable_labels(std::string_view text);
// pending_deletes.tracks: a JSON array of [id, path] pairs of texts.
std::vector<std::pair<std::string, std::string>> tracks_of(std::string_view text);
// jobs.detail_json: a JSON object with the whole numbers `total` and `failed`.
std::pair<std::uint32_t, std::uint32_t> job_counts_of(std::string_view text);
// An owed_tag_writes row read as owed_columns from column `first` on. Throws UnreadableRow or db::DbError (a column of the wrong type).
OwedTagWrite owed_of(const db::Row& r, int first = 0);

}  // namespace morvel_core::curation::detail
