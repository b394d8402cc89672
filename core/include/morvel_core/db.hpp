#pragma once
// The track database: the SQLite layer, the schema and its migrations, track rows and their
// documents, and the track queries and filters.

#include "morvel_core/db/bulk.hpp"
#include "morvel_core/db/checkpointer.hpp"
#include "morvel_core/db/query.hpp"
#include "morvel_core/db/schema.hpp"
#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/db/track.hpp"
