// The collection document: one query over the library, each track written as its TRACK line and
// filed into its playlists as it is read, then the playlist tree.

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "morvel_core/rekordbox.hpp"
#include "playlist_tree.hpp"
#include "track_element.hpp"

namespace morvel_core::rekordbox {

Export build(db::Connection& conn, const taxonomy::Taxonomy& tax, const config::Config& config,
             std::string_view version, const std::vector<db::Track>& needs_reload,
             const std::function<bool()>& stopped) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM tracks WHERE role = 'library' AND state = 'ok' ORDER BY batch IS NULL, batch DESC, path",
      db::track_columns);

  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DJ_PLAYLISTS Version=\"1.0.0\">\n";
  xml += "  <PRODUCT Name=\"Tavernel\" Version=\"";
  append_esc(xml, version);
  xml += "\" Company=\"Tavernel\"/>\n";
  // The COLLECTION line names the count, known only after the query: it goes in here at the end.
  const std::size_t collection_at = xml.size();

  TrackElement element(tax, config);
  PlaylistTree playlists;
  std::unordered_map<std::string, std::uint32_t> track_ids;  // database id -> TrackID
  std::uint32_t count = 0;
  auto st = conn.prepare(sql);
  while (st.step()) {
    const db::Track track = db::Track::from_row(st.row());
    if (count == std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many tracks to export");
    const std::uint32_t id = ++count;
    if (stopped && id % 512 == 0 && stopped()) throw Stopped();
    element.write(xml, id, track);
    playlists.add(id, track);
    track_ids.emplace(track.id, id);
  }
  xml.insert(collection_at, fmt::format("  <COLLECTION Entries=\"{}\">\n", count));

  PlaylistTree::Entries reload;
  for (const db::Track& t : needs_reload) {
    if (const auto it = track_ids.find(t.id); it != track_ids.end()) reload.push_back(it->second);
  }
  const Node root = playlists.tree(tax, config.rekordbox.playlist_per_batch, std::move(reload));

  xml += "  </COLLECTION>\n  <PLAYLISTS>\n    <NODE Type=\"0\" Name=\"ROOT\" Count=\"1\">\n";
  root.write(xml, 3);
  xml += "    </NODE>\n  </PLAYLISTS>\n</DJ_PLAYLISTS>\n";
  return Export{std::move(xml), count, root.playlists()};
}

}  // namespace morvel_core::rekordbox
