/*
 * Keeps a text file and the database in step when one edit changes both. save_with_database stores
 * the old and new text in taxonomy_save in the same transaction as the caller's change, commits,
 * writes the file and then clears the record. If the process stops or the write fails after the
 * commit, the row survives, and complete_interrupted_save compares the file with both recorded
 * texts to decide whether to write it.
 */
#include "morvel_core/taxonomy/saved_edit.hpp"

#include "morvel_core/durable_write.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/taxonomy/error.hpp"
#include "morvel_core/taxonomy/taxonomy.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::taxonomy {
namespace {

namespace dw = durable_write;
constexpr std::string_view k_component = "morvel_core::taxonomy";

// One row at most: the save that committed last and whose file may not be written yet.
void make_table(db::Connection& conn) {
  conn.exec(
      "CREATE TABLE IF NOT EXISTS taxonomy_save (file TEXT NOT NULL, old_text TEXT, new_text TEXT NOT NULL)");
}

// A std::system_error from locking or replacing the file becomes a TaxonomyError, the type
// save_with_database catches after its commit.
void write_file(const std::filesystem::path& file, std::string_view text) {
  const auto lock = Taxonomy::edit_lock();
  try {
    const dw::FileLock writers(file);
    dw::replace(file, text);
  } catch (const std::system_error& e) {  // a WriteError, or the lock's failure
    throw TaxonomyError::write(file, e.code());
  }
}

}  // namespace

bool save_with_database(db::Connection& conn, const std::filesystem::path& file,
                        const std::optional<std::string>& old_text, std::string_view text,
                        const std::function<void()>& change, const std::function<void(SaveStep)>& after) {
  const auto step = [&](SaveStep s) {
    if (after) after(s);
  };
  {
    db::Transaction transaction(conn);
    make_table(conn);
    // This drops an earlier record without writing its file, so a pending save has to be completed
    // before a new one starts.
    conn.exec("DELETE FROM taxonomy_save");
    change();
    conn.prepare("INSERT INTO taxonomy_save (file, old_text, new_text) VALUES (?1, ?2, ?3)")
        .bind_all(file.string(), old_text, text)
        .run();
    step(SaveStep::changed);
    transaction.commit();
  }
  step(SaveStep::committed);
  try {
    write_file(file, text);
  } catch (const TaxonomyError& e) {
    log::error(k_component, "the edit is saved in the database, but taxonomy.toml couldn't be written; it will be "
                            "written when the next edit begins or the server starts",
               {{"file", text::path_text(file)}, {"error", e.what()}});
    // The row is kept here, as it is what lets the write be finished later. Errors before the
    // commit leave as exceptions instead.
    return false;
  }
  step(SaveStep::written);
  try {
    conn.exec("DELETE FROM taxonomy_save");
  } catch (const db::DbError& e) {
    // Harmless: the completion finds the file holding the new text and writes nothing.
    log::warn(k_component, "couldn't clear the record of a saved taxonomy edit", {{"error", e.message()}});
  }
  return true;
}

bool complete_interrupted_save(db::Connection& conn) {
  return conn.transaction([&] {
    make_table(conn);
    auto st = conn.prepare("SELECT file, old_text, new_text FROM taxonomy_save");
    if (!st.step()) return false;
    const auto row = st.row();
    const std::filesystem::path file = row.get<std::string>(0);
    const auto old_text = row.get<std::optional<std::string>>(1);
    const auto new_text = row.get<std::string>(2);
    // The columns are already copied out, so the read can end before the same table is deleted
    // from below.
    st.reset();
    std::optional<std::string> now;
    try {
      now = dw::read_if_exists(file);
    } catch (const std::system_error& e) {
      throw TaxonomyError::read(file, e.code());
    }
    // A null old_text stands for a file that didn't exist before the edit. Old text on disk means
    // the write never happened, and new text means only the clearing was missed.
    if (now == old_text) {
      write_file(file, new_text);
      log::info(k_component, "finished saving a taxonomy edit that was interrupted", {{"file", text::path_text(file)}});
    } else if (now != new_text) {
      log::warn(k_component, "taxonomy.toml was changed after an interrupted edit; it is left as it is",
                {{"file", text::path_text(file)}});
    }
    conn.exec("DELETE FROM taxonomy_save");
    return true;
  });
}

}  // namespace morvel_core::taxonomy
