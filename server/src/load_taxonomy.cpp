/*
 * Prepares the taxonomy in three dependent steps: the database completes an interrupted save, the
 * config directory is loaded, and the loaded aliases are applied to the tracks.
 */
#include "load_taxonomy.hpp"

#include <fmt/format.h>

#include "morvel_core/log.hpp"
#include "morvel_core/taxonomy/saved_edit.hpp"

namespace morvel {

std::shared_ptr<const morvel_core::taxonomy::Taxonomy> load_taxonomy(const morvel_core::config::Config& config,
                                                                     morvel_core::db::Connection& conn) {
  namespace log = morvel_core::log;
  // An edit that a crash stopped between its commit and the file's write is finished first.
  morvel_core::taxonomy::complete_interrupted_save(conn);
  // Loaded only after the completion above; read earlier, the file would still lack the
  // interrupted edit.
  auto taxonomy = morvel_core::taxonomy::Taxonomy::load_or_seed(config.dir());
  const std::int64_t moved = morvel_core::db::apply_aliases(conn, taxonomy->aliases());
  if (moved > 0) {
    log::info("morvel", "tracks moved from your old codes to the private codes they became", {{"moved", moved}});
  }
  constexpr std::string_view k_template = "{family} {genre} {energy_tag} {name}";
  // An unset template, or one equal to this text, stays silent; any other is only warned about,
  // and the load goes on.
  if (config.tags.album_template && *config.tags.album_template != k_template) {
    log::warn("morvel", fmt::format("tags.album_template (\"{}\") is ignored: Halvex tags always look like "
                                    "\"09 DNB.LIQ E4 Drum & Bass (Liquid)\"",
                                    *config.tags.album_template));
  }
  return taxonomy;
}

}  // namespace morvel
