// The commented config.toml that a new user starts from.

#include <fmt/format.h>

#include "morvel_core/config.hpp"
#include "morvel_core/toml_edit.hpp"

namespace morvel_core::config {
namespace {

// A setting with its comment's "#" standing in the given column (counted from 1).
std::string commented(std::string_view setting, std::size_t column, std::string_view comment) {
  std::string line(setting);
  // The "#" in column 34 needs 33 characters before it: an 18-character setting gets 15 spaces. A
  // setting that reaches the column gets one space, and the test also keeps the unsigned
  // subtraction from wrapping round.
  line.append(line.size() + 1 < column ? column - 1 - line.size() : 1, ' ');
  line += "# ";
  line += comment;
  return line;
}

// Builds the whole inbox folder as one string that the caller places in its list like a single
// line.
std::string inbox_block(const std::string& path) {
  // The caller adds a newline after the block. With this one the block has a blank line on either
  // side, and without an inbox the empty string leaves a single blank line.
  std::string b = "\n";
  // The elements of a braced list in a range for must share one type, hence the std::string around
  // the plain literals.
  for (const std::string& line : {
           std::string("[[folder]]"),
           std::string("name = \"Inbox\""),
           commented("role = \"inbox\"", 34, "listen, keep and discard only; files are never modified"),
           "path = " + toml_quote(path),
           commented("ignore = [", 34, "glob patterns, matched against the path inside the folder"),
           std::string(R"(  "**/*.part", "**/*.!qB", "**/*.!ut", "**/*.crdownload", "**/*.tmp", "**/*.download",)"),
           commented(R"(  "**/.*",)", 34, "hidden files (.DS_Store and the like)"),
           std::string("]"),
           commented("settle_seconds = 60", 34, "a file must stop changing for this long before it is listed"),
       })
    b += line + "\n";
  return b;
}

}  // namespace

// Callers put the result straight after "path = " or into the login list, without adding quotes
// themselves.
std::string toml_quote(std::string_view s) { return toml_edit::escape_basic_string(s); }

// Fills in the current platform's words. The overload below takes them as an argument, so its text
// depends on its arguments alone.
std::string starter_config(const std::optional<std::string>& inbox, std::string_view library,
                           const std::vector<std::string>& logins) {
  return starter_config(inbox, library, logins, platform_words());
}

std::string starter_config(const std::optional<std::string>& inbox, std::string_view library,
                           const std::vector<std::string>& logins, const PlatformWords& words) {
  std::string login_list;
  // Gives "a", "b" for two logins. With no logins the line becomes allowed_logins = [], which
  // admits nobody by login.
  for (const auto& login : logins) login_list += (login_list.empty() ? "" : ", ") + toml_quote(login);

  // One element per line of the file, in file order. The paths and logins come from the caller and
  // go through toml_quote, since a quote or backslash in them would otherwise break the TOML. The
  // other settings are fixed text and have to stay acceptable to the section readers in
  // raw_sections.cpp. keep_to names "Library", the folder written a few lines above with the
  // library role, so the two names must change together. Longer settings get a comment column of
  // their own: the extensions line is 57 characters, hence 61.
  const std::vector<std::string> lines = {
      "[server]",
      commented("bind = \"127.0.0.1:8686\"", 34, loopback_note(words)),
      "",
      "[auth]",
      commented("mode = \"tailscale\"", 34, "or \"none\": for development only, and logged with a loud warning"),
      fmt::format("# Tailscale logins that may use Tavernel from a phone. {} always can, no login needed.",
                  words.This_computer),
      "allowed_logins = [" + login_list + "]",
      "",
      "[tailscale]",
      commented("hostname = \"tavernel\"", 34,
                fmt::format("{}'s name on your tailnet ({})", words.this_computer, words.tailnet_link)),
      "",
      "# ---- Folders: any number; each has a unique name and a role ----",
      inbox ? inbox_block(*inbox) : "",
      "[[folder]]",
      "name = \"Library\"",
      commented("role = \"library\"", 34, "dated batches live here; tagging happens here"),
      "path = " + toml_quote(library),
      "ignore = [\"**/.*\"]",
      "settle_seconds = 10",
      "",
      "[scan]",
      commented(R"(extensions = ["mp3", "aiff", "aif", "wav", "flac", "m4a"])", 61, "everything else is ignored"),
      "watch = true",
      "",
      "[inbox]",
      commented("keep_to = \"Library\"", 34, "name of the library folder that receives kept tracks"),
      commented("batch_format = \"%Y%m%d\"", 34, "strftime pattern of the dated folder, e.g. 20261016"),
      "",
      commented("transfer = \"copy\"", 34,
                "\"copy\" leaves inbox files alone (Keep copies, Discard hides); \"move\" moves them and disposes of them"),
      commented("flatten = true", 34, "torrent subfolders are dropped; files go straight into the batch folder"),
      commented("on_collision = \"suffix\"", 34,
                "\"suffix\" gives names like \"Name (2).mp3\"; \"skip\" leaves the file in the inbox and reports it"),
      commented("rename_template = \"\"", 34, "optional, e.g. \"{artist} - {title} ({mix})\"; empty keeps the file name"),
      commented("recent_batches = 5", 34, "how many recent batches the Keep destination picker offers"),
      "",
      "[tags]",
      commented("write_genre_field = true", 38, "the Genre tag becomes the genre's display name, e.g. \"Deep House\""),
      commented("keep_original_album = true", 39, "the Album that was in the file is stored in the database before it is overwritten"),
      "verify_after_write = true",
      "",
      "[delete]",
      commented("mode = \"folder\"", 34,
                "\"folder\" (to TO_DELETE), \"trash\" or \"permanent\"; Discard uses it too when transfer is \"move\""),
      commented("# folder = \"~/Music/TO_DELETE\"", 34, "by default a TO_DELETE folder next to the library"),
      commented("undo_seconds = 10", 34, "deletes and discards wait this long so that the interface can offer Undo"),
      "",
      "[tagging]",
      commented("start_offset_percent = 30", 34, "with skip intros ticked in the Inbox, playback starts here"),
      "",
      "[rekordbox]",
      commented("xml_path = \"~/Music/tavernel/rekordbox.xml\"", 50, "point Rekordbox's \"rekordbox xml\" setting here"),
      commented("auto_export = true", 34, "rewrite it after changes"),
      commented("colour_by_energy = true", 34, "the track colour comes from the energy level's colour in taxonomy.toml"),
      commented("playlist_per_batch = true", 34, "playlists such as Tavernel/Batches/20261016"),
  };
  // Each element gets its newline here, so the elements carry none at their end, except the inbox
  // block, and the file finishes with a newline.
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace morvel_core::config
