// The genre and label edits: what they count, the code moves they make, and their refusals.

#include <algorithm>

#include <fmt/format.h>

#include "morvel_core/curation.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/text.hpp"
#include "state/app_state.hpp"
#include "taxonomy_api/edit_docs.hpp"
#include "taxonomy_api/editing.hpp"
#include "taxonomy_api/handlers.hpp"

namespace morvel::taxonomy_api {

namespace tx = morvel_core::taxonomy;
namespace text = morvel_core::text;
using boost::asio::awaitable;

namespace {

std::string trimmed(const std::string& s) { return std::string(text::trim(s)); }

// Whether a body style names the genre's style: codes trimmed, compared without ASCII case.
const tx::StyleEdit* naming(const std::vector<tx::StyleEdit>& body, const tx::Style& style) {
  // Only the body's code is trimmed. When the body names a style twice, the first entry wins. The
  // result points into `body`.
  const auto it = std::find_if(body.begin(), body.end(),
                               [&](const tx::StyleEdit& s) { return text::iequals_ascii(text::trim(s.code), style.code); });
  return it == body.end() ? nullptr : &*it;
}

// Code moves of a genre edit, in order: removed styles back to the bare genre, then the code change.
struct GenreChange {
  std::vector<std::string> codes;  // whose tracks are retagged
  std::vector<CodeMove> moves;
};

// Works out the change without touching the database. Example: genre HOU with styles A and B, body
// code " hse " and styles [a]. The new code is HSE and B is removed, so `codes` is [HOU], and the
// moves turn HOU.B into HOU, then HOU into HSE and HOU.A into HSE.A.
GenreChange genre_change(const tx::Genre& genre, const tx::GenreEdit& body) {
  GenreChange out;
  std::optional<std::string> new_code;
  if (body.code) {
    std::string c = text::ascii_upper(text::trim(*body.code));
    // Compared after trimming and upper-casing, so "hou" for HOU is no code change.
    if (c != genre.code) new_code = std::move(c);
  }
  std::vector<const tx::Style*> removed;
  if (body.styles) {
    for (const auto& s : genre.styles) {
      if (naming(*body.styles, s) == nullptr) removed.push_back(&s);
    }
  }
  bool whole = new_code.has_value();
  if (body.name && trimmed(*body.name) != genre.name) whole = true;
  if (body.family) {
    const std::string f = trimmed(*body.family);
    // An empty family in the body means no family, so it equals a genre that has none.
    const std::optional<std::string> wanted = f.empty() ? std::nullopt : std::optional<std::string>(f);
    if (wanted != genre.family) whole = true;
  }
  // A new code, name or family affects every track of the genre. The bare code already covers its
  // styles, so listing those as well would count their tracks twice.
  if (whole) {
    out.codes.push_back(genre.code);
  } else if (body.styles) {
    // Otherwise only tracks of removed or renamed styles are affected. A style that is new in the
    // body has no tracks yet and adds nothing.
    for (const auto& s : genre.styles) {
      const tx::StyleEdit* named = naming(*body.styles, s);
      if (named == nullptr || trimmed(named->name) != s.name) out.codes.push_back(genre.code + "." + s.code);
    }
  }
  // These moves name the old genre code, so they must run before the code change; after it, HOU.B
  // would already be HSE.B and match nothing.
  for (const tx::Style* s : removed) {
    out.moves.push_back({"UPDATE tracks SET genre_code = ?1 WHERE genre_code = ?2", {genre.code, genre.code + "." + s->code}});
  }
  if (new_code) {
    // The substr keeps what follows the old code: for HOU.A it is ".A", giving HSE.A, and for a
    // bare HOU it is empty, giving HSE.
    out.moves.push_back(
        {"UPDATE tracks SET genre_code = ?1 || substr(genre_code, length(?2) + 1) WHERE " + morvel_core::db::genre_match("?2"),
         {*new_code, genre.code}});
  }
  return out;
}

awaitable<std::vector<std::string>> label_tracks(const state::AppState& state, const std::string& tag) {
  try {
    co_return co_await state.read(
        [&](morvel_core::db::Connection& c) { return morvel_core::curation::tracks_with_label(c, tag); });
  } catch (const std::exception& e) {
    throw http::internal_error(e);
  }
}

}  // namespace

// The body is read before the edit lock is taken, so a slow upload doesn't hold up other edits.
// The tracks are looked up before the commit because its moves change the codes they are found by;
// their ids stay valid afterwards. The save step captures `code` and `body` by reference, which
// live in this coroutine until the commit has finished.
awaitable<http::Response> update_genre(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const std::string code = req.param("code");
  const auto query = req.query<ChangeQuery>();
  const tx::GenreEdit body = genre_edit(co_await req.json_value());
  Edit edit = co_await begin_edit(state);
  const tx::Genre* genre = edit.base->genre(code);
  if (genre == nullptr) throw http::ApiError(404, "not_found", fmt::format("no genre with code {}", code));
  GenreChange change = genre_change(*genre, body);
  auto ids = co_await tracks_of_codes(state, std::move(change.codes));
  if (query.dry_run) co_return reply(dry_run_reply(*edit.base, ids.size()));
  co_return reply(co_await commit(
      state, edit.base, [&](const tx::Taxonomy& b) { return b.update_genre(code, body); }, std::move(change.moves),
      std::move(ids)));
}

// A genre that isn't private is refused at once, also on a dry run. For others, the tracks in use
// decide whether `replace_with` is required. An unknown code passes the first check and reaches
// the save step.
awaitable<http::Response> delete_genre(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const std::string code = req.param("code");
  const auto query = req.query<ChangeQuery>();
  Edit edit = co_await begin_edit(state);
  if (const tx::Genre* genre = edit.base->genre(code); genre != nullptr && !genre->private_) {
    try {  // for the core's refusal; the unsaved copy stores nothing should it ever agree
      static_cast<void>(edit.base->unsaved()->delete_genre(code));
    } catch (const tx::TaxonomyError& e) {
      throw api_error(e);
    }
    throw http::ApiError(500, "internal", "a genre of the standard was deleted");  // never: the core refuses it
  }
  auto ids = co_await tracks_of_codes(state, std::vector<std::string>(1, code));
  // Comes before the checks of `replace_with`, so a caller can learn the count first and choose a
  // replacement afterwards.
  if (query.dry_run) co_return reply(dry_run_reply(*edit.base, ids.size()));
  std::optional<std::string> replacement;
  if (!query.replace_with) {
    if (!ids.empty()) {
      throw http::ApiError(409, "in_use",
                           fmt::format("{} tracks use {}*. Pick a replacement genre, or clear them.", ids.size(), code));
    }
  } else if (!query.replace_with->empty()) {
    const std::string& r = *query.replace_with;
    // Without a dot, find gives npos and substr keeps the whole string. Comparing the genre part
    // refuses HOU.A as well as HOU when HOU is being deleted, since its styles go with it.
    const std::string genre_part = r.substr(0, r.find('.'));
    if (genre_part == code || !edit.base->resolve(r)) {
      throw http::ApiError(400, "invalid", fmt::format("{} isn't another genre", r));
    }
    replacement = r;
  }
  // Tracks of the genre and of its styles all get the same value: the replacement, or no code when
  // `replace_with` was empty.
  std::vector<CodeMove> moves{
      {"UPDATE tracks SET genre_code = ?1 WHERE " + morvel_core::db::genre_match("?2"), {replacement, code}}};
  co_return reply(co_await commit(
      state, edit.base, [&](const tx::Taxonomy& b) { return b.delete_genre(code); }, std::move(moves),
      std::move(ids)));
}

awaitable<http::Response> delete_label(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const std::string tag = req.param("tag");
  const auto query = req.query<ChangeQuery>();
  Edit edit = co_await begin_edit(state);
  if (query.dry_run) {
    const auto ids = co_await label_tracks(state, tag);
    co_return reply(dry_run_reply(*edit.base, ids.size()));
  }
  // No ids are passed: the commit finds the label's tracks itself while it rewrites them. The
  // absent new tag means the label is removed, not renamed.
  co_return reply(co_await retag_label(
      state, edit.base, [&](const tx::Taxonomy& b) { return b.delete_label(tag); }, tag, std::nullopt));
}

awaitable<http::Response> update_label(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const std::string tag = req.param("tag");
  const auto query = req.query<ChangeQuery>();
  const tx::LabelEdit body = label_edit(co_await req.json_value());
  Edit edit = co_await begin_edit(state);
  if (edit.base->label(tag) == nullptr) throw http::ApiError(404, "not_found", fmt::format("no label {}", tag));
  std::optional<std::string> new_tag;
  if (body.tag) {
    // Trimmed and lower-cased before comparing, so " Peak" for the tag peak is no rename.
    std::string t = text::to_lower(text::trim(*body.tag));
    if (t != tag) new_tag = std::move(t);
  }
  if (query.dry_run) {
    // Tracks are affected only when the tag changes, so an edit of the name, group, description or
    // key alone counts 0.
    const std::size_t n = new_tag ? (co_await label_tracks(state, tag)).size() : 0;
    co_return reply(dry_run_reply(*edit.base, n));
  }
  auto save = [&](const tx::Taxonomy& b) { return b.update_label(tag, body); };
  if (new_tag) co_return reply(co_await retag_label(state, edit.base, save, tag, new_tag));
  // With the tag unchanged there are no moves and no tracks to retag, so only the taxonomy is
  // saved and no job starts.
  co_return reply(co_await commit(state, edit.base, save, {}, {}));
}

}  // namespace morvel::taxonomy_api
