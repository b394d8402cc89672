#pragma once
// The playlists of the tree, filled in one pass over the collection: each track is filed into
// the buckets it belongs to (its batch, genre, style, genre and energy, energy, labels, liked) as
// it is read; the tree is then assembled in the taxonomy's order by looking buckets up. Buckets
// are only looked up, never iterated, so the tree's order never depends on a hash.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "morvel_core/db/track.hpp"
#include "morvel_core/rekordbox.hpp"
#include "morvel_core/taxonomy/taxonomy.hpp"

namespace morvel_core::rekordbox {

class PlaylistTree {
 public:
  using Entries = std::vector<std::uint32_t>;

  // Files a track; tracks come in collection order, so every bucket stays in TrackID order.
  void add(std::uint32_t track_id, const db::Track& track);

  // The root folder "Tavernel". `needs_reload` holds TrackIDs in their own order.
  Node tree(const taxonomy::Taxonomy& tax, bool playlist_per_batch, Entries needs_reload);

 private:
  struct GenreBucket {
    Entries all;                                   // the genre's code, or the code and any style
    std::unordered_map<std::string, Entries> by_code;  // full codes with a style part
    std::map<std::int32_t, Entries> by_energy;
  };

  Node batches();
  Node genres(const taxonomy::Taxonomy& tax, const std::vector<const taxonomy::Energy*>& levels);
  std::optional<Node> genre_folder(const taxonomy::Genre& genre, const std::vector<const taxonomy::Energy*>& levels);
  Node energy(const std::vector<const taxonomy::Energy*>& levels);
  Node labels(const taxonomy::Taxonomy& tax);

  std::vector<std::pair<std::string, Entries>> batches_;  // in order of first appearance
  std::unordered_map<std::string, std::size_t> batch_index_;
  Entries unbatched_;
  std::unordered_map<std::string, GenreBucket> genres_;  // by the code's genre part
  std::map<std::int32_t, Entries> energies_;             // tracks with a genre code
  std::unordered_map<std::string, Entries> labels_;
  Entries liked_;
};

}  // namespace morvel_core::rekordbox
