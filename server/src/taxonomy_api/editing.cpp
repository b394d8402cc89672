/*
 * Gives an edit its exclusive start: one process-wide lock, then a base built from the text of the
 * taxonomy file as it is on disk, so changes made to the file by hand are kept. The base is the
 * taxonomy in use itself when the file is missing or unchanged, otherwise a newly built one.
 * Taxonomy refusals on the way become API errors. Counting the tracks of the codes an edit touches
 * is separate and takes no lock itself, so an edit calls it while it still holds the lock from its
 * start.
 */
#include "taxonomy_api/editing.hpp"

#include "async/blocking.hpp"
#include "morvel_core/curation.hpp"
#include "morvel_core/durable_write.hpp"
#include "morvel_core/taxonomy/saved_edit.hpp"
#include "morvel_core/text.hpp"
#include "state/app_state.hpp"

namespace morvel::taxonomy_api {

namespace tx = morvel_core::taxonomy;

// A function-local static is built on the first call, and its single permit admits one holder at a
// time.
async::Semaphore& edit_lock() {
  static async::Semaphore lock(1);
  return lock;
}

http::ApiError api_error(const tx::TaxonomyError& e) {
  switch (e.kind()) {
    case tx::TaxonomyError::Kind::Invalid:
      return http::ApiError(400, "invalid", e.message());
    case tx::TaxonomyError::Kind::NotFound:
      return http::ApiError(404, "not_found", e.message());
    default:
      return http::internal_error(e);
  }
}

TaxonomyPtr disk_taxonomy(TaxonomyPtr in_use) {
  const auto& file = in_use->file();
  std::optional<std::string> text;
  try {
    text = morvel_core::durable_write::read_if_exists(file);
  } catch (const std::system_error& e) {
    throw tx::TaxonomyError::read(file, e.code());
  }
  // A missing file isn't an error: the edit then starts from the taxonomy in use.
  if (!text) return in_use;
  if (!morvel_core::text::is_valid_utf8(*text)) {
    throw tx::TaxonomyError::read(file, "stream did not contain valid UTF-8",
                                  std::make_error_code(std::errc::illegal_byte_sequence));
  }
  // Identical text means the same content, so the parse is spared and the same object is returned.
  if (*text == in_use->text()) return in_use;
  try {
    return tx::Taxonomy::build(*text, file);
  } catch (const tx::TaxonomyError& e) {
    throw tx::TaxonomyError::parse(file, e.message());
  }
}

boost::asio::awaitable<Edit> begin_edit(const state::AppState& state) {
  // (Not a braced initializer around the co_await: GCC 12 destroys such temporaries twice.)
  auto permit = co_await edit_lock().acquire();
  Edit edit;
  // The permit lives in the Edit, so the lock is held until the caller's Edit is destroyed, also
  // when something below throws.
  edit.lock = std::move(permit);
  // Taken only once the lock is held, so it includes what the previous edit installed.
  const TaxonomyPtr in_use = state.tax();
  try {
    // An earlier edit whose file couldn't be written after its commit is written first.
    co_await state.db([](morvel_core::db::Connection& c) { return tx::complete_interrupted_save(c); });
    edit.base = co_await async::blocking([&] { return disk_taxonomy(in_use); });
  } catch (const tx::TaxonomyError& e) {
    throw api_error(e);
  } catch (const morvel_core::db::DbError& e) {
    throw http::internal_error(e);
  }
  co_return edit;
}

// Ids are appended code by code without removing duplicates, so callers pass codes that don't
// overlap: a genre's bare code or some of its styles, not both.
boost::asio::awaitable<std::vector<std::string>> tracks_of_codes(const state::AppState& state,
                                                                 std::vector<std::string> codes) {
  if (codes.empty()) co_return std::vector<std::string>{};
  try {
    co_return co_await state.read([&](morvel_core::db::Connection& c) {
      std::vector<std::string> ids;
      for (const auto& code : codes) {
        auto more = morvel_core::curation::tracks_with_genre(c, code);
        ids.insert(ids.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      }
      return ids;
    });
  } catch (const std::exception& e) {
    throw http::internal_error(e);
  }
}

}  // namespace morvel::taxonomy_api
