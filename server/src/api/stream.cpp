#include "api/stream.hpp"

#include <algorithm>

#include "api/track_file.hpp"
#include "api/track_paths.hpp"
#include "async/blocking.hpp"
#include "async/timers.hpp"
#include "http/api_error.hpp"
#include "http/file_response.hpp"
#include "http/query.hpp"
#include "morvel_core/log.hpp"
#include "state/app_state.hpp"

namespace morvel::api {
namespace {

constexpr std::string_view k_component = "morvel::api";

// Records the request and forgets the ids not asked for within the grace time, so the record stays
// as small as the set of tracks being played.
void record_streaming(const state::AppState& state, const std::string& id) {
  const auto now = state::Clock::now();
  state.streaming->with([&](std::unordered_map<std::string, state::Clock::time_point>& m) {
    std::erase_if(m, [&](const auto& entry) { return now - entry.second >= state.stream_grace; });
    m[id] = now;
  });
}

// The source's tag with the codec and bitrate added: "dev-ino-size-mtime.ns-ctime.ns-mp3-320".
std::string conversion_etag(const std::string& source_etag, const morvel_core::config::StreamConfig& settings) {
  if (source_etag.size() < 2) return {};
  const char* codec = settings.transcode_codec == morvel_core::config::Codec::mp3 ? "mp3" : "aac";
  return source_etag.substr(0, source_etag.size() - 1) + "-" + codec + "-" +
         std::to_string(settings.transcode_bitrate_kbps) + "\"";
}

}  // namespace

std::string_view stored_content_type(std::string_view format) {
  if (format == "mp3") return "audio/mpeg";
  if (format == "flac") return "audio/flac";
  if (format == "wav") return "audio/wav";
  if (format == "m4a") return "audio/mp4";
  if (format == "aiff" || format == "aif") return "audio/aiff";
  return "application/octet-stream";
}

bool asks_for_original(std::string_view query) {
  if (query.empty()) return false;
  const http::QueryReader reader(query);
  const auto& pairs = reader.pairs();
  return std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "original" && p.second == "1"; });
}

boost::asio::awaitable<http::Response> stream(http::Request& req) {
  const auto& state = req.state<state::AppState>();
  const std::string& id = req.param("id");
  record_streaming(state, id);
  const auto& transcoder = state.transcoder;
  const bool original = asks_for_original(req.raw_query());
  const auto sent_as_stored = [&](const std::string& format) { return original || !transcoder->handles(format); };
  // A stored file's answer is made on the thread that opened the file.
  const auto answer = [&](std::optional<http::OpenedFile> opened, const std::string& format) {
    return http::file_answer(req, std::move(opened), std::string(stored_content_type(format)));
  };
  // A track streamed lately whose file opens at once is answered here, without the pool.
  if (const auto known = state.track_paths->find(id, state.database->writes()); known && sent_as_stored(known->format)) {
    if (auto opened = open_known(*known)) co_return answer(std::move(opened), known->format);
  }
  std::optional<http::Response> stored;
  const auto answer_stored = [&](OpenTrackFile& found) {
    if (sent_as_stored(found.file.track.format)) stored = answer(std::move(found.opened), found.file.track.format);
  };
  const OpenTrackFile open = co_await open_track_file(state, id, answer_stored);
  if (stored) co_return std::move(*stored);

  const TrackFile& file = open.file;
  transcode::Converted converted;
  try {
    // The shutdown ends the wait at once (the conversion is then killed and its file removed).
    auto race = co_await async::first_of(transcode::Transcoder::get(transcoder, file.path), state.shutdown->wait());
    if (!race.first) throw transcode::TranscodeError("the server is shutting down");
    converted = std::move(*race.first);
  } catch (const transcode::TranscodeError& e) {
    morvel_core::log::warn(k_component, "couldn't convert for streaming",
                           {{"track", file.track.id}, {"error", std::string(e.what())}});
    // A conversion the shutdown cut (or that failed as the server stopped) is no fault of the file.
    if (state.shutdown->is_set()) {
      throw http::ApiError(503, "shutting_down", "Tavernel is stopping; play the track again once it's back.");
    }
    throw http::ApiError(500, "transcode_failed", e.what());
  }
  auto sent = std::make_shared<http::OpenFile>(converted.file.release());
  auto opened = co_await async::blocking([&] { return http::describe_open(std::move(sent)); });
  // The cache file's own time moves with every use; the conversion is named by its source
  // version and the settings instead, so a client's copy stays valid while they do.
  if (opened) {
    opened->etag = open.opened ? conversion_etag(open.opened->etag, transcoder->settings()) : std::string();
    opened->mtime = open.opened ? open.opened->mtime : opened->mtime;
  }
  co_return co_await http::file(req, std::move(opened), transcoder->content_type());
}

}  // namespace morvel::api
