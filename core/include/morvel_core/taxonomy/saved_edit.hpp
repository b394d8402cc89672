#pragma once
// A taxonomy edit saved together with the database change that goes with it (tracks moved to new
// codes, labels rewritten), so that a crash at any point leaves taxonomy.toml and the database
// agreeing. The database is where the edit is decided: the change and a record of the new text
// (with the text it replaces) commit in one transaction; taxonomy.toml is written after the commit
// and the record removed after that. A record still present at start-up belongs to an edit that
// committed but may not have reached the file: it is completed then.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvel_core/db/sqlite.hpp"

namespace morvel_core::taxonomy {

// The points of a save after which a test may stop it, as a kill would.
enum class SaveStep {
  changed,    // the change and the record are written, not yet committed
  committed,  // the transaction committed; taxonomy.toml still holds the old text
  written,    // taxonomy.toml holds the new text; the record is still there
};

// Runs `change` and records `text` in one transaction on the writer connection, commits, then
// replaces `file` with `text` and drops the record. `old_text` is what `file` held when the edit
// read it (none: no file). A failure before the commit changes nothing and is rethrown. A failure to
// write the file after the commit is logged (ERROR) and gives false: the edit holds, and the file is
// written by the next completion (the next edit or start-up). Otherwise true. `after` is called after
// each step.
bool save_with_database(db::Connection& conn, const std::filesystem::path& file,
                        const std::optional<std::string>& old_text, std::string_view text,
                        const std::function<void()>& change, const std::function<void(SaveStep)>& after = {});

// Completes a save that stopped after its commit: when taxonomy.toml still holds the old text (or
// is missing when there was none) it gets the new text; when it holds the new text nothing is
// written; anything else (a hand edit since) is left alone with a warning. The record goes then.
// True when there was a record. Throws TaxonomyError (Write) when the file can't be written (the
// record stays), db::DbError for the database.
bool complete_interrupted_save(db::Connection& conn);

}  // namespace morvel_core::taxonomy
