// The starter taxonomy.toml and the default shortcut keys.

#include "morvel_core/taxonomy/reading.hpp"

namespace morvel_core::taxonomy {

// `hidden` has to stay above the first table header, or TOML would read it as a key of that table.
// The family, genre, style and label examples are commented out, so the text as it stands adds
// none of them. The [keys] lines hold the same eight pairs as default_keys(), and a change to one
// belongs in the other.
std::string_view starter_text() {
  static constexpr std::string_view k_text =
      "# Your additions to Halvex, the genre and energy standard that Tavernel tags with.\n"
      "# Halvex's own genres, styles, energy levels and labels are built in and can't be\n"
      "# changed here. The settings edit this file too, keeping your comments and the order\n"
      "# of things.\n"
      "#\n"
      "# Your own codes start with X and your own families are numbered 90\u201399, a range Halvex\n"
      "# never uses, so they never clash with a genre it adds later. Their tags look like any\n"
      "# other, as in \"90 XAB E2 Sunday Edits\".\n"
      "\n"
      "# Standard genres (such as DNB) and styles (such as DNB.JGL) listed here are left out\n"
      "# of the pickers. Tracks that have them keep them.\n"
      "hidden = []\n"
      "\n"
      "# A family of your own:\n"
      "# [[family]]\n"
      "# number = 90\n"
      "# name = \"Edits\"\n"
      "\n"
      "# A genre of your own, in one of your families or a standard one:\n"
      "# [[genre]]\n"
      "# code = \"XAB\"\n"
      "# name = \"Sunday Edits\"\n"
      "# family = \"Edits\"\n"
      "# styles = [{ code = \"XLT\", name = \"Late\" }]\n"
      "\n"
      "# A style of your own under a standard genre:\n"
      "# [[style]]\n"
      "# genre = \"IDC\"\n"
      "# code = \"XNW\"\n"
      "# name = \"Nu Wave\"\n"
      "\n"
      "# A label of your own. It is written into the Comment tag as \"#dub\", like the\n"
      "# standard's; labels in the same group exclude each other.\n"
      "# [[label]]\n"
      "# tag = \"dub\"\n"
      "# name = \"Dub\"\n"
      "\n"
      "# The To tag shortcut for each label. G and L are taken (G finds a genre, L likes a track).\n"
      "[keys]\n"
      "vocal = \"v\"\n"
      "inst = \"i\"\n"
      "acapella = \"a\"\n"
      "tool = \"t\"\n"
      "edit = \"e\"\n"
      "rap = \"r\"\n"
      "clean = \"c\"\n"
      "explicit = \"x\"\n";
  return k_text;
}

// Maps a label's tag to its key. The map is built on the first call and shared afterwards; it
// iterates in tag order, "acapella" first, not in the order written here.
const std::map<std::string, std::string>& default_keys() {
  static const std::map<std::string, std::string> k_keys{
      {"vocal", "v"}, {"inst", "i"}, {"acapella", "a"}, {"tool", "t"},
      {"edit", "e"},  {"rap", "r"},  {"clean", "c"},    {"explicit", "x"},
  };
  return k_keys;
}

}  // namespace morvel_core::taxonomy
