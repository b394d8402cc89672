#pragma once
// SQL functions our statements use, registered on every connection by init.

#include "morvel_core/db/sqlite.hpp"

namespace morvel_core::db {

// morvel_contains(words, text...): 1 when each of the words (separated by single spaces) occurs in
// one of the texts, comparing ASCII letters without case and every other byte exactly (what
// LIKE '%word%' does for a word without wildcards), else 0. NULL texts are skipped; with no
// words, 1 when there is a text.
void register_functions(Connection& conn);

}  // namespace morvel_core::db
