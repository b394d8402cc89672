// The playlist tree's nodes and how they are written.

#include <fmt/format.h>

#include <utility>

#include "morvel_core/rekordbox.hpp"

namespace morvel_core::rekordbox {

Node Node::folder(std::string name, std::vector<Node> children) {
  Node n;
  n.name = std::move(name);
  n.is_folder = true;
  n.children = std::move(children);
  return n;
}

Node Node::playlist(std::string name, std::vector<std::uint32_t> entries) {
  Node n;
  n.name = std::move(name);
  n.entries = std::move(entries);
  return n;
}

// Recurses with one more level per folder, at two spaces a level. build() starts at depth 3, so
// the root folder is indented by six spaces and its children by eight. A negative depth counts as
// 0, which keeps the cast to size_t from producing a huge indent.
void Node::write(std::string& out, int depth) const {
  const std::string indent(static_cast<std::size_t>(depth < 0 ? 0 : depth) * 2, ' ');
  if (is_folder) {
    out += indent;
    out += "<NODE Type=\"0\" Name=\"";
    append_esc(out, name);
    // Count covers direct children only, not the playlists nested below them.
    fmt::format_to(std::back_inserter(out), "\" Count=\"{}\">\n", children.size());
    for (const Node& child : children) child.write(out, depth + 1);
  } else {
    out += indent;
    out += "<NODE Type=\"1\" Name=\"";
    append_esc(out, name);
    fmt::format_to(std::back_inserter(out), "\" KeyType=\"0\" Entries=\"{}\">\n", entries.size());
    for (const std::uint32_t key : entries) {
      out += indent;
      out += "  <TRACK Key=\"";
      out += fmt::format_int(key).c_str();
      out += "\"/>\n";
    }
  }
  out += indent;
  out += "</NODE>\n";
}

// A folder adds only what it contains, so an empty one counts 0.
std::uint32_t Node::playlists() const {
  if (!is_folder) return 1;
  std::uint32_t n = 0;
  for (const Node& child : children) n += child.playlists();
  return n;
}

}  // namespace morvel_core::rekordbox
