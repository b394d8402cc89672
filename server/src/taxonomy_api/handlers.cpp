// The view, the additions, the family edits and the energy refusals.

#include <charconv>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "http/rejection.hpp"
#include "state/app_state.hpp"
#include "taxonomy_api/edit_docs.hpp"
#include "taxonomy_api/editing.hpp"
#include "taxonomy_api/handlers.hpp"

namespace morvel::taxonomy_api {

namespace tx = morvel_core::taxonomy;
using boost::asio::awaitable;

// Used by the family edits that take a number from the path. They call it before begin_edit, so a
// bad number is refused without waiting for the edit lock.
std::int32_t number_param(const http::Request& req) {
  const std::string& text = req.param("number");
  std::int32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Both tests are needed: "12x" parses as 12 without an error but stops before the end, while an
  // empty text or 3000000000 sets ec. "07" passes as 7; "+7" fails, because from_chars takes no
  // plus sign.
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw http::Rejection(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i32`", text));
  }
  return n;
}

http::Response reply(const TaxonomyChange& change) { return http::json(nlohmann::ordered_json(change)); }

TaxonomyChange dry_run_reply(const tx::Taxonomy& base, std::size_t affected) {
  // The job stays empty because a dry run starts none.
  return TaxonomyChange{base.view(), static_cast<std::uint32_t>(affected), std::nullopt};
}

namespace {
// A preview of an edit that rewrites no library file: tried on an unsaved copy, so a refusal reads
// as the real one's and nothing is stored.
template <typename Apply>
awaitable<http::Response> preview(TaxonomyPtr base, Apply apply) {
  try {
    // The new taxonomy is thrown away; only whether `apply` throws matters. Capturing by reference
    // is sound because this frame stays suspended until the blocking call has ended.
    co_await async::blocking([&] { (void)apply(*base->unsaved()); });
  } catch (const tx::TaxonomyError& e) {
    throw api_error(e);
  }
  co_return reply(dry_run_reply(*base, 0));
}
}  // namespace

awaitable<http::Response> get(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  // Shows the taxonomy in use and doesn't go through begin_edit, so a read never waits for a
  // running edit.
  co_return http::json(nlohmann::ordered_json(state.tax()->view()));
}

awaitable<http::Response> add_family(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto query = req.query<ChangeQuery>();
  // The body is read and parsed before begin_edit, so a slow or malformed request doesn't hold up
  // other edits.
  const tx::FamilyEdit body = family_edit(co_await req.json_value());
  Edit edit = co_await begin_edit(state);
  // Holds `body` by reference: it lives in this coroutine's frame, and both the preview and the
  // commit are awaited before the frame ends.
  const auto apply = [&](const tx::Taxonomy& b) { return b.add_family(body); };
  if (query.dry_run) co_return co_await preview(edit.base, apply);
  co_return reply(co_await commit(state, edit.base, apply, {}, {}));
}

awaitable<http::Response> update_family(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const std::int32_t number = number_param(req);
  const auto query = req.query<ChangeQuery>();
  const tx::FamilyEdit body = family_edit(co_await req.json_value());
  Edit edit = co_await begin_edit(state);
  // Points into edit.base, so it is good only as long as that taxonomy is held.
  const tx::Family* family = edit.base->family_numbered(number);
  if (family == nullptr) throw http::ApiError(404, "not_found", fmt::format("no family {:02}", number));
  std::vector<std::string> codes;
  // Despite its name, tracks_in_family gives genre codes; tracks_of_codes turns them into track
  // ids. Only a changed number fills the list: for family 3, a body without a number or with
  // number 3 leaves it empty, so no file is written again.
  if (body.number && *body.number != number) codes = tracks_in_family(*edit.base, family->name);
  auto ids = co_await tracks_of_codes(state, std::move(codes));
  // Counts the same ids that the commit below would hand to the retag job, so the ids must be
  // gathered before this branch.
  if (query.dry_run) co_return reply(dry_run_reply(*edit.base, ids.size()));
  co_return reply(co_await commit(
      state, edit.base, [&](const tx::Taxonomy& b) { return b.update_family(number, body); }, {}, std::move(ids)));
}

awaitable<http::Response> delete_family(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const std::int32_t number = number_param(req);
  const auto query = req.query<ChangeQuery>();
  Edit edit = co_await begin_edit(state);
  const auto apply = [&](const tx::Taxonomy& b) { return b.delete_family(number); };
  if (query.dry_run) co_return co_await preview(edit.base, apply);
  // The two empty lists are the code moves and the tracks to retag: this edit asks for neither.
  co_return reply(co_await commit(state, edit.base, apply, {}, {}));
}

awaitable<http::Response> add_genre(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto query = req.query<ChangeQuery>();
  const tx::GenreEdit body = genre_edit(co_await req.json_value());
  Edit edit = co_await begin_edit(state);
  const auto apply = [&](const tx::Taxonomy& b) { return b.add_genre(body); };
  if (query.dry_run) co_return co_await preview(edit.base, apply);
  co_return reply(co_await commit(state, edit.base, apply, {}, {}));
}

awaitable<http::Response> add_label(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto query = req.query<ChangeQuery>();
  const tx::LabelEdit body = label_edit(co_await req.json_value());
  Edit edit = co_await begin_edit(state);
  const auto apply = [&](const tx::Taxonomy& b) { return b.add_label(body); };
  if (query.dry_run) co_return co_await preview(edit.base, apply);
  co_return reply(co_await commit(state, edit.base, apply, {}, {}));
}

namespace {
// Shared by the three energy handlers, so adding, changing and deleting get the same answer.
[[noreturn]] void refuse_energy() {
  throw http::ApiError(400, "invalid",
                       "Energy levels come from Halvex: E1 to E5, rated within the genre. They can't be changed.");
}
}  // namespace

awaitable<http::Response> add_energy(http::Request&) {
  refuse_energy();
  // Never reached, but the co_return makes this function a coroutine: the refusal is then thrown
  // when the handler is awaited, not when it is called.
  co_return http::empty(400);
}
awaitable<http::Response> update_energy(http::Request&) {
  refuse_energy();
  co_return http::empty(400);
}
awaitable<http::Response> delete_energy(http::Request&) {
  refuse_energy();
  co_return http::empty(400);
}

}  // namespace morvel::taxonomy_api
