/*
 * Builds the settings document that the web client reads, out of the configuration and the
 * transcoder's state. The delete folder is first turned into display text, with the home folder
 * shortened to "~", and that text then serves two of the fields.
 */
#include "api/client_config.hpp"

#include "morvel_core/text.hpp"
#include "state/app_state.hpp"

namespace morvel::api {

namespace config = morvel_core::config;
using morvel_core::text::path_text;

std::string delete_folder_text(const std::optional<std::filesystem::path>& folder, const std::filesystem::path& home) {
  if (!folder) return "TO_DELETE";
  // Component by component, so "/home/ann2" is not taken for a place inside "/home/ann".
  auto it = folder->begin();
  // Walks both paths in step: "/home/ann/Music/del" with home "/home/ann" leaves "Music/del" and
  // gives "~/Music/del". The first part that differs, or a folder that ends too early, gives the
  // full path. The home folder itself gives "~/".
  for (const auto& part : home) {
    if (part.empty()) continue;  // a trailing separator
    while (it != folder->end() && it->empty()) ++it;
    if (it == folder->end() || *it != part) return path_text(*folder);
    ++it;
  }
  std::filesystem::path rest;
  for (; it != folder->end(); ++it) {
    if (!it->empty()) rest /= *it;
  }
  return "~/" + path_text(rest);
}

boost::asio::awaitable<http::Response> client_config(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const config::Config& cfg = *state.config;
  const std::string folder_text = delete_folder_text(cfg.delete_.folder, config::home_dir());
  nlohmann::ordered_json doc;
  doc["start_offset_percent"] = static_cast<unsigned>(cfg.tagging.start_offset_percent);
  doc["auto_advance"] = cfg.tagging.auto_advance;
  doc["batch_order"] = config::to_string(cfg.tagging.batch_order);
  doc["undo_seconds"] = cfg.delete_.undo_seconds;
  doc["keep_to"] = cfg.keep_folder().name;
  const auto& transcoder = *state.transcoder;
  // Without ffmpeg the list is empty, so the client isn't told of formats that can't be converted.
  doc["transcoded"] = transcoder.ffmpeg() ? transcoder.transcode_extensions() : std::vector<std::string>{};
  switch (cfg.delete_.mode) {
    case config::DeleteMode::permanent: doc["delete_to"] = "permanently"; break;
    case config::DeleteMode::trash: doc["delete_to"] = "the Trash"; break;
    case config::DeleteMode::folder: doc["delete_to"] = folder_text; break;
  }
  // Filled in whatever the delete mode is, while delete_to names the folder only in folder mode.
  doc["to_delete_folder"] = folder_text;
  doc["inbox_left_alone"] = cfg.inbox.transfer == config::Transfer::copy;
  doc["server_version"] = MORVEL_VERSION;
  doc["album_template"] = "{family} {genre} {energy_tag} {name}";
  co_return http::json(doc);
}

}  // namespace morvel::api
