#pragma once
// morvel_core::taxonomy: the genre and energy taxonomy. The built-in standard merged with the
// user's taxonomy.toml, the Album-tag grammar, the Comment label words and the view document.

#include "morvel_core/taxonomy/album.hpp"       // IWYU pragma: export
#include "morvel_core/taxonomy/debug.hpp"       // IWYU pragma: export
#include "morvel_core/taxonomy/error.hpp"       // IWYU pragma: export
#include "morvel_core/taxonomy/reading.hpp"     // IWYU pragma: export
#include "morvel_core/taxonomy/records.hpp"     // IWYU pragma: export
#include "morvel_core/taxonomy/taxonomy.hpp"    // IWYU pragma: export
#include "morvel_core/taxonomy/view.hpp"        // IWYU pragma: export
