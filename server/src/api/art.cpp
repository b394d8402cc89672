/*
 * Serves cover pictures for inbox releases and for single tracks. Both handlers first settle which
 * files may be looked at, then render on the blocking pool under a permit, and answer with a JPEG
 * or a "no picture" reply. The release handler narrows down in steps, from configuration to
 * database to disk, so a bad name is turned away before any file is touched. The track handler
 * tries several sources in a fixed order.
 */
#include <sys/stat.h>

#include "api/media.hpp"
#include "api/query_records.hpp"
#include "api/track_file.hpp"
#include "async/blocking.hpp"
#include "covers/covers.hpp"
#include "http/api_error.hpp"
#include "morvel_core/covers.hpp"
#include "morvel_core/releases.hpp"
#include "morvel_core/tags.hpp"
#include "state/app_state.hpp"

namespace morvel::api {
namespace {

namespace fs = std::filesystem;
using morvel_core::config::Role;

// In seconds: a picture may be kept for 7 days, a missing one for 10 minutes, so a cover added
// later is soon asked for again. Both are private, which keeps them out of shared caches.
constexpr const char* k_found_cache = "private, max-age=604800";
constexpr const char* k_missing_cache = "private, max-age=600";

// The bytes must already be a JPEG; nothing is converted here.
http::Response jpeg(std::string bytes) {
  http::Response r;
  r.headers.add("Content-Type", "image/jpeg");
  r.headers.add("Cache-Control", k_found_cache);
  r.body = std::move(bytes);
  return r;
}

http::Response missing(unsigned status, const char* code, const std::string& message) {
  http::Response r = http::ApiError(status, code, message).to_response();
  r.headers.add("Cache-Control", k_missing_cache);
  return r;
}

// A picture that isn't there: 404 with its JSON error, or with `missing=204` an empty 204 No
// Content. A browser's image element fails on either (so the page draws its stand-in), but logs
// only the 404 to the console; the web client asks for its covers this way.
struct MissingAnswer {
  bool empty = false;
};

void from_query(http::QueryReader& q, MissingAnswer& out) {
  out.empty = q.word("missing", {"404", "204"}) == "204";
}

http::Response no_picture(MissingAnswer how, const char* code, const std::string& message) {
  if (how.empty) {
    http::Response r = http::empty(204);
    r.headers.add("Cache-Control", k_missing_cache);
    return r;
  }
  return missing(404, code, message);
}

constexpr const char* k_no_release = "No release with that name in this inbox.";

// A name gets appended to a folder's path, so it must be exactly one component: "..", "a/b" and
// "a\b" are refused, as is an empty name, which would mean the folder itself.
bool unsafe_name(std::string_view key) {
  return key.empty() || key == "." || key == ".." || key.find('/') != std::string_view::npos ||
         key.find('\\') != std::string_view::npos;
}

// Runs a render on the blocking pool under one of the render permits; its failures are 500.
template <typename F>
boost::asio::awaitable<std::optional<std::string>> render_limited(F work) {
  // Held in this coroutine until the render's result is back, so it bounds the renders that run at
  // once. Callers pass lambdas that capture by reference; that works because they await the result
  // and their locals stay alive meanwhile.
  const auto permit = co_await covers::permits().acquire();
  co_return co_await async::blocking(std::move(work));
}

}  // namespace

boost::asio::awaitable<http::Response> inbox_cover(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto q = req.query<ReleaseRef>();
  const auto how = req.query<MissingAnswer>();
  // A release that isn't there (any more: triaged since the page read its list) has no picture
  // either; an address that can't name one is refused.
  const auto not_found = [&] { return no_picture(how, "release_not_found", k_no_release); };
  const auto* folder = state.config->folder(q.folder);
  // This answer is a 404 even with missing=204. The name is checked before it reaches the database
  // or a path.
  if (folder == nullptr || folder->role != Role::inbox || unsafe_name(q.key)) {
    co_return missing(404, "release_not_found", k_no_release);
  }

  const std::string name = folder->name;
  const std::string key = q.key;
  auto paths = co_await state.read([&](morvel_core::db::Connection& c) -> std::optional<std::vector<std::string>> {
    // None means the database has no such release; a known release gives a list, even an empty
    // one, and goes on to the disk.
    if (!morvel_core::releases::release_exists(c, name, key)) return std::nullopt;
    return morvel_core::releases::release_paths(c, name, key, 3);
  });
  if (!paths) co_return not_found();

  const fs::path inbox = folder->path;
  // Looks at the disk, so it runs on the blocking pool. Inbox and release are resolved the same
  // way, so the check below compares the resolved places and not the text of the key.
  const auto where = co_await async::blocking([&]() -> std::optional<std::pair<fs::path, fs::path>> {
    auto root = canonical_or_none(inbox);
    auto release = canonical_or_none(inbox / key);
    if (!root || !release) return std::nullopt;
    return std::pair{std::move(*root), std::move(*release)};
  });
  if (!where) co_return not_found();
  if (!is_inside(where->second, where->first)) {
    throw http::ApiError(403, "outside_folders", "That release isn't inside the inbox.");
  }

  std::vector<fs::path> files(paths->begin(), paths->end());
  const bool large = q.size && *q.size == "large";
  const fs::path cache = state.data_dir / "covers";
  // The render gets the resolved path that passed the check, not the inbox path and key joined
  // again.
  const fs::path release = where->second;
  auto picture = co_await render_limited([&] { return covers::cover_blocking(release, files, large, cache); });
  if (!picture) co_return not_found();
  co_return jpeg(std::move(*picture));
}

boost::asio::awaitable<http::Response> track_art(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const auto q = req.query<SizeQuery>();
  const auto how = req.query<MissingAnswer>();
  const TrackFile file = co_await track_file(state, req.param("id"));

  // Set only for a track in an inbox that has a release folder. A folder name that isn't a single
  // component leaves it empty, which skips that source instead of failing the request.
  std::optional<fs::path> release;
  if (const auto* folder = state.config->folder_of(file.track.path);
      folder != nullptr && folder->role == Role::inbox && file.track.release_dir) {
    const std::string& dir = *file.track.release_dir;
    if (!unsafe_name(dir)) {
      release = folder->path / dir;
    }
  }
  const fs::path art_dir = state.data_dir / "art";
  const std::string id = file.track.id;
  const bool large = q.size && *q.size == "large";
  const fs::path cache = state.data_dir / "covers";
  // The sources in order: the picture in the track's own tags, an image in the art folder named by
  // the track's id, then the release folder's cover image. The first one found is rendered and
  // ends the search.
  auto picture = co_await render_limited([&]() -> std::optional<std::string> {
    // Only a regular file is handed to the tag reader (a FIFO would hold this thread).
    struct stat track_st {};
    if (::stat(file.path.c_str(), &track_st) == 0 && S_ISREG(track_st.st_mode) &&
        morvel_core::tags::front_cover(file.path)) {
      return covers::render(file.path, true, large, cache);
    }
    // For id "t1" this looks for t1.jpg, t1.jpeg and t1.png; if both t1.jpg and t1.png exist, the
    // first is used.
    for (const char* ext : {"jpg", "jpeg", "png"}) {
      const fs::path art = art_dir / (id + "." + ext);
      struct stat st {};
      if (::stat(art.c_str(), &st) == 0) return covers::render(art, false, large, cache);
    }
    if (release) {
      if (const auto image = morvel_core::covers::find_cover_image(*release)) {
        return covers::render(*image, false, large, cache);
      }
    }
    return std::nullopt;
  });
  if (!picture) co_return no_picture(how, "no_art", "This track has no cover art.");
  co_return jpeg(std::move(*picture));
}

}  // namespace morvel::api
