#pragma once

#include <memory>

#include "morvel_core/config.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/taxonomy.hpp"

namespace morvel {

// The taxonomy of a run: taxonomy.toml beside config.toml merged with the built-in standard
// (an edit that a crash stopped after its commit is written to the file first; the file is written
// when it is missing, and converted when it is of the older kind), with
// tracks moved from retired codes to the codes that replaced them. Throws TaxonomyError or DbError.
std::shared_ptr<const morvel_core::taxonomy::Taxonomy> load_taxonomy(const morvel_core::config::Config& config,
                                                                     morvel_core::db::Connection& conn);

}  // namespace morvel
