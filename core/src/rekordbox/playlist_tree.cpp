// The playlist tree: "Batches", "Genres", "Energy", "Labels", "Liked" and "Needs Reload Tag"
// under the root folder "Tavernel".

#include "playlist_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace morvel_core::rekordbox {

namespace {

// Appends the id unless it is the last one already there (a label listed twice on a track).
void file(PlaylistTree::Entries& entries, std::uint32_t id) {
  // Looking at the last entry is enough because tracks are filed one after another: a repeat of
  // the same id can only sit at the end. Track 7 with labels a, b, a enters a's list once, as the
  // second a finds 7 already there.
  if (entries.empty() || entries.back() != id) entries.push_back(id);
}

// Unlike operator[], this never inserts, so looking up a bucket that no track reached gives null
// and leaves the map as it was.
template <typename Map, typename Key>
const typename Map::mapped_type* find(const Map& map, const Key& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// An absent bucket becomes an empty list, so energy() and labels() still emit a playlist for a
// level or label without tracks.
PlaylistTree::Entries copy_of(const PlaylistTree::Entries* entries) {
  return entries == nullptr ? PlaylistTree::Entries{} : *entries;
}

}  // namespace

void PlaylistTree::add(std::uint32_t id, const db::Track& t) {
  if (t.batch) {
    // The index offered is the place the batch would take at the end of batches_; a known batch
    // keeps its old one. For batches B, A, B the indexes are 0, 1 and 0 again.
    auto [it, added] = batch_index_.try_emplace(*t.batch, batches_.size());
    if (added) batches_.emplace_back(*t.batch, Entries{});
    file(batches_[it->second].second, id);
  } else {
    file(unbatched_, id);
  }
  if (t.genre_code && !t.genre_code->empty()) {
    const std::string& code = *t.genre_code;
    // Code "12.3" is filed under genre "12", in both its `all` list and by_code["12.3"]. Without a
    // dot, substr takes the whole code and there is no by_code entry.
    const auto dot = code.find('.');
    GenreBucket& genre = genres_[code.substr(0, dot)];
    file(genre.all, id);
    if (dot != std::string::npos) file(genre.by_code[code], id);
    // Level 0 is left out here just as tree() leaves it out of the levels it shows.
    if (t.energy != 0) {
      file(genre.by_energy[t.energy], id);
      file(energies_[t.energy], id);
    }
  }
  for (const std::string& tag : t.labels) file(labels_[tag], id);
  if (t.liked) file(liked_, id);
}

// Call once, after the last add(): the batch, unbatched and liked lists are moved into the nodes,
// while genre, energy and label buckets are copied.
Node PlaylistTree::tree(const taxonomy::Taxonomy& tax, bool playlist_per_batch, Entries needs_reload) {
  // Energies other than level 0, by level (stable: equal levels keep the taxonomy's order).
  std::vector<const taxonomy::Energy*> levels;
  for (const auto& e : tax.energies()) {
    if (e.level != 0) levels.push_back(&e);
  }
  std::stable_sort(levels.begin(), levels.end(), [](const auto* a, const auto* b) { return a->level < b->level; });

  std::vector<Node> children;
  if (playlist_per_batch) children.push_back(batches());
  children.push_back(genres(tax, levels));
  children.push_back(energy(levels));
  children.push_back(labels(tax));
  children.push_back(Node::playlist("Liked", std::move(liked_)));
  children.push_back(Node::playlist("Needs Reload Tag", std::move(needs_reload)));
  return Node::folder("Tavernel", std::move(children));
}

Node PlaylistTree::batches() {
  std::vector<Node> lists;
  lists.reserve(batches_.size() + 1);
  for (auto& [name, entries] : batches_) lists.push_back(Node::playlist(name, std::move(entries)));
  if (!unbatched_.empty()) lists.push_back(Node::playlist("Unbatched", std::move(unbatched_)));
  return Node::folder("Batches", std::move(lists));
}

// Works in two passes: first families by number, each holding its genres in taxonomy order, then
// the genres that no family claims. A family numbered 3 gets the prefix "03", and one whose genres
// have no tracks is skipped.
Node PlaylistTree::genres(const taxonomy::Taxonomy& tax, const std::vector<const taxonomy::Energy*>& levels) {
  std::vector<const taxonomy::Family*> families;
  for (const auto& f : tax.families()) families.push_back(&f);
  std::stable_sort(families.begin(), families.end(), [](const auto* a, const auto* b) { return a->number < b->number; });

  std::vector<Node> out;
  for (const taxonomy::Family* family : families) {
    std::vector<Node> genre_folders;
    for (const auto& genre : tax.genres()) {
      if (genre.family != family->name) continue;
      if (auto folder = genre_folder(genre, levels)) genre_folders.push_back(std::move(*folder));
    }
    if (genre_folders.empty()) continue;
    out.push_back(Node::folder(fmt::format("{:02} {}", family->number, family->name), std::move(genre_folders)));
  }
  // Genres with no family, or with one the taxonomy doesn't know, go directly under "Genres" so
  // that their tracks still show up.
  for (const auto& genre : tax.genres()) {
    if (genre.family && tax.family_named(*genre.family) != nullptr) continue;
    if (auto folder = genre_folder(genre, levels)) out.push_back(std::move(*folder));
  }
  return Node::folder("Genres", std::move(out));
}

// Gives nothing for a genre without tracks, and leaves out empty style and energy lists. A track
// whose style is not in the taxonomy still appears under "all".
std::optional<Node> PlaylistTree::genre_folder(const taxonomy::Genre& genre,
                                               const std::vector<const taxonomy::Energy*>& levels) {
  const GenreBucket* bucket = find(genres_, genre.code);
  if (bucket == nullptr || bucket->all.empty()) return std::nullopt;
  std::vector<Node> lists;
  lists.push_back(Node::playlist(genre.code + " all", bucket->all));
  for (const auto& style : genre.styles) {
    // Must be joined exactly as add() stored it, the full code with its dot, or the lookup misses.
    const std::string code = genre.code + "." + style.code;
    if (const Entries* entries = find(bucket->by_code, code); entries != nullptr && !entries->empty()) {
      lists.push_back(Node::playlist(code + " " + style.name, *entries));
    }
  }
  for (const taxonomy::Energy* e : levels) {
    if (const Entries* entries = find(bucket->by_energy, e->level); entries != nullptr && !entries->empty()) {
      lists.push_back(Node::playlist(fmt::format("{} E{} {}", genre.code, e->level, e->name), *entries));
    }
  }
  return Node::folder(genre.code + " " + genre.name, std::move(lists));
}

Node PlaylistTree::energy(const std::vector<const taxonomy::Energy*>& levels) {
  std::vector<Node> lists;
  for (const taxonomy::Energy* e : levels) {
    lists.push_back(Node::playlist(fmt::format("{} {}", e->level, e->name), copy_of(find(energies_, e->level))));
  }
  return Node::folder("Energy", std::move(lists));
}

Node PlaylistTree::labels(const taxonomy::Taxonomy& tax) {
  std::vector<Node> lists;
  std::vector<Node> decade;
  for (const auto& label : tax.labels()) {
    Node list = Node::playlist(label.name, copy_of(find(labels_, label.tag)));
    // Labels of the "era" group are held back for a "Decade" folder, which follows the other
    // labels and exists only if there are such labels.
    if (label.group && *label.group == "era") {
      decade.push_back(std::move(list));
    } else {
      lists.push_back(std::move(list));
    }
  }
  if (!decade.empty()) lists.push_back(Node::folder("Decade", std::move(decade)));
  return Node::folder("Labels", std::move(lists));
}

}  // namespace morvel_core::rekordbox
