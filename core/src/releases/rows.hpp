#pragma once
// Reading the untriaged release rows, shared by the listing and the detail.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "morvel_core/releases.hpp"

namespace morvel_core::releases::detail {

// One untriaged row as read: its texts view the statement's current row, so it is valid only
// until the sink returns.
struct RowView {
  std::string_view folder;
  std::string_view release_dir;
  std::optional<std::string_view> artist;
  std::optional<std::string_view> album_artist;
  std::optional<std::string_view> original_album;
  std::optional<std::int32_t> year;
  std::string_view format;
  std::optional<std::int64_t> duration_ms;
  std::int64_t mtime = 0;
  bool unreadable = false;
};

RowView view_of(const Row& row);

// Reads the rows of load_rows one by one into sink, with the row's search text beside it (a view
// of a buffer reused from row to row; empty without search_text).
using RowSink = std::function<void(const RowView&, std::string_view search_text)>;
void read_rows(db::Connection& conn, std::optional<std::string_view> folder, std::optional<std::string_view> key,
               std::optional<bool> skipped, bool search_text, const RowSink& sink);

// What the rows of one release add up to, gathered row by row without keeping them.
class Summary {
 public:
  void add(const RowView& row);
  // The release (matches none, skipped false).
  Release finish(std::string_view folder, std::string_view key) const;

 private:
  // The value every row that carries one carries (byte for byte), and how many carry it.
  class Agreed {
   public:
    void add(const std::optional<std::string_view>& value);
    // The value when at least half of the rows carry it.
    std::optional<std::string> of(std::uint32_t rows) const;

   private:
    std::optional<std::string> value_;
    std::uint32_t carriers_ = 0;
    bool differ_ = false;
  };

  Agreed album_artist_;
  Agreed artist_;
  Agreed album_;
  std::vector<std::string> artists_;  // the first three distinct artists
  std::vector<std::string> formats_;  // ascending, distinct
  std::optional<std::int32_t> year_;
  std::uint32_t track_count_ = 0;
  std::uint32_t unreadable_ = 0;
  std::int64_t duration_ms_ = 0;
  std::int64_t added_at_ = 0;
};

}  // namespace morvel_core::releases::detail
