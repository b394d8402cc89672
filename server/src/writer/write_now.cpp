// One tag write: read the track, decide the tags, write them with verification on the blocking
// pool, record the outcome and publish it, all under the process's single tag-write permit.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "morvel_core/curation.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/tagwrite.hpp"
#include "morvel_core/transfer.hpp"
#include "unix_now.hpp"
#include "writer/writer.hpp"

namespace morvel::writer {
namespace {

namespace asio = boost::asio;
namespace curation = morvel_core::curation;
namespace scanner = morvel_core::scanner;
namespace db = morvel_core::db;
namespace tagwrite = morvel_core::tagwrite;
namespace log = morvel_core::log;

constexpr std::string_view k_component = "morvel::writer";

struct Outcome {
  enum class Kind { written, failed } kind = Kind::written;
  curation::TagStamp stamp;
  std::string error;
};

bool writable(const state::AppState& state, const db::TrackDetail& d) {
  if (d.track.role != "library" || d.track.state != "ok") return false;
  const auto* folder = state.config->folder_of(d.path);
  return folder != nullptr && folder->role == morvel_core::config::Role::library;
}

// What the file holds decides the tags: none when it holds them already.
std::optional<tagwrite::AlbumTags> tags_to_write(const db::TrackDetail& d, const morvel_core::taxonomy::Taxonomy& tax,
                                                 tagwrite::AlbumTags tags, bool keep_album,
                                                 const std::vector<std::string>& extra_labels) {
  std::optional<tagwrite::WrittenTags> current;
  try {
    current = tagwrite::read_written(d.path);
  } catch (const std::exception&) {
    // Not an error here: the write says what is wrong with the file.
  }
  if (keep_album) {
    if (!current) return std::nullopt;
    tags.album = current->album;
  }
  tags.comment = curation::comment_for(d.track, tax, d.original_comment, current ? current->comment : std::nullopt,
                                       extra_labels);
  if (current && current->matches(tags)) return std::nullopt;
  return tags;
}

// The file work: the write with verification, and the file's stamp after it.
Outcome write_file(const std::filesystem::path& path, const tagwrite::AlbumTags& tags, bool verify,
                   const std::optional<tagwrite::Stamp>& recorded) {
  try {
    tagwrite::write(path, tags, verify, recorded);
  } catch (const std::exception& e) {
    return {Outcome::Kind::failed, {}, e.what()};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {Outcome::Kind::failed, {}, morvel_core::transfer::system_error_text(std::error_code(errno, std::system_category()))};
  }
  const std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return {Outcome::Kind::written, {static_cast<std::int64_t>(st.st_size), mtime}, {}};
}

// Once the file step is over (or found needless), the owed write it served is cleared; a request
// that came meanwhile stays owed. A failure leaves it owed for the next start.
asio::awaitable<void> clear_owed(const state::AppState& state, const std::string& id,
                                 const std::optional<curation::OwedTagWrite>& owed) {
  if (!owed) co_return;
  try {
    co_await state.db([&](db::Connection& c) { curation::clear_owed_tag_write(c, id, owed->version); });
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't clear an owed tag write", {{"track", id}, {"error", e.what()}});
  }
}

// A write not made: the file is left alone, the refusal is recorded as the write's outcome (the
// owed write it served is cleared: a new edit asks again) and told.
asio::awaitable<std::string> refuse(const state::AppState& state, const std::string& id, const std::string& path,
                                    tagwrite::Found why, const std::optional<curation::OwedTagWrite>& owed) {
  std::string error = tagwrite::TagWriteError::refused(why, path).what();
  const char* reason = why == tagwrite::Found::read_only ? "read-only file"
                       : why == tagwrite::Found::gone    ? "the file is gone"
                                                         : "the file changed since it was last read";
  log::warn(k_component, "tag write refused", {{"track", id}, {"file", path}, {"reason", reason}});
  try {
    co_await state.db([&](db::Connection& c) {
      c.transaction([&] {
        curation::record_tag_write(c, id, error, std::nullopt, unix_now());
        if (owed) curation::clear_owed_tag_write(c, id, owed->version);
      });
    });
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't record a refused tag write", {{"track", id}, {"error", e.what()}});
  }
  state.publish(events::Event::tag_error(id, error));
  co_return error;
}

}  // namespace

asio::awaitable<std::optional<std::string>> write_now(state::AppState state, std::string id,
                                                      std::vector<std::string> extra_labels) {
  const auto permit = co_await state.tag_write->acquire();

  std::optional<db::TrackDetail> detail;
  std::optional<curation::OwedTagWrite> owed;
  std::optional<tagwrite::Stamp> recorded;  // the file as the database knew it when the write was asked for
  try {
    detail = co_await state.db([&](db::Connection& c) {
      owed = curation::owed_tag_write(c, id);
      auto d = db::track_detail(c, id);
      if (owed && owed->seen) {
        recorded = tagwrite::Stamp{owed->seen->size, owed->seen->mtime};
      } else if (d) {
        if (const auto stamp = db::file_stamp(c, d->path)) recorded = tagwrite::Stamp{stamp->size, stamp->mtime};
      }
      return d;
    });
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  if (owed) {
    for (auto& label : owed->drop_labels) {
      if (std::find(extra_labels.begin(), extra_labels.end(), label) == extra_labels.end()) {
        extra_labels.push_back(std::move(label));
      }
    }
  }
  const bool went = detail && detail->track.role == "library" && detail->track.state == "missing";
  if (!detail || (!went && !writable(state, *detail))) {
    co_await clear_owed(state, id, owed);
    co_return std::nullopt;
  }

  const auto tax = state.tax();
  const auto owed_now = [&](const db::TrackDetail& d) {
    return tags_to_write(d, *tax, curation::album_tags_for(d.track, *tax, *state.config),
                         curation::keeps_album(d.track, *tax), extra_labels);
  };
  const std::string path = detail->path;
  // A file a scan found gone since is refused as one found gone here.
  auto found = tagwrite::Found::gone;
  if (!went) found = co_await async::blocking([&] { return tagwrite::examine(detail->path, recorded); });
  if (found == tagwrite::Found::changed || found == tagwrite::Found::gone) {
    // Somebody else's change comes first: the file is read again as a scan reads it, and only what
    // the request still owes on top of it may be written. Never over that change: when anything
    // is still owed the write is refused, and the next edit of the track asks again.
    const auto reading = co_await async::blocking([&] { return scanner::read_file(*state.config, tax.get(), detail->path); });
    try {
      detail = co_await state.db([&](db::Connection& c) {
        scanner::record_file(c, reading, unix_now());
        return db::track_detail(c, id);
      });
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
    if (detail && !reading.gone) state.publish(events::Event::track_updated(nlohmann::ordered_json(detail->track)));
    found = reading.gone ? tagwrite::Found::gone : tagwrite::Found::changed;
    if (found == tagwrite::Found::changed && detail && writable(state, *detail)) {
      const auto still_owed = co_await async::blocking([&] { return owed_now(*detail); });
      if (!still_owed) {
        co_await clear_owed(state, id, owed);
        co_return std::nullopt;
      }
    }
    co_return co_await refuse(state, id, path, found, owed);
  }

  const bool verify = state.config->tags.verify_after_write;
  const auto to_write = co_await async::blocking([&] { return owed_now(*detail); });
  if (!to_write) {
    co_await clear_owed(state, id, owed);
    co_return std::nullopt;
  }
  if (found == tagwrite::Found::read_only) co_return co_await refuse(state, id, path, found, owed);
  // Noted before the file is touched: a write cut off before its record leaves the note, which
  // keeps an undo from taking a retagged file back to the Inbox.
  std::int64_t noted = 0;
  try {
    noted = co_await state.db([&](db::Connection& c) { return curation::note_tag_write(c, id, unix_now()); });
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  const Outcome outcome =
      co_await async::blocking([&] { return write_file(detail->path, *to_write, verify, recorded); });

  const bool failed = outcome.kind == Outcome::Kind::failed;
  std::optional<db::Track> updated;
  try {
    updated = co_await state.db([&](db::Connection& c) {
      c.transaction([&] {
        curation::record_tag_write(c, id, failed ? std::optional(outcome.error) : std::nullopt,
                                   failed ? std::nullopt : std::optional(outcome.stamp), unix_now(), noted);
        if (owed) curation::clear_owed_tag_write(c, id, owed->version);
      });
      return db::get_track(c, id);
    });
  } catch (const std::exception& e) {
    // The file holds its new tags but the database doesn't know; the note stays, so an undo of the
    // track's keep is refused.
    if (failed) {
      log::warn(k_component, "couldn't record a failed tag write", {{"track", id}, {"error", e.what()}});
    } else {
      log::error(k_component, "tags written, but couldn't record it", {{"track", id}, {"error", e.what()}});
    }
  }

  if (failed) {
    log::warn(k_component, "tag write failed", {{"track", id}, {"error", outcome.error}});
    state.publish(events::Event::tag_error(id, outcome.error));
    co_return outcome.error;
  }
  if (updated) {
    nlohmann::ordered_json doc = *updated;
    // A tag write changes none of the fields a view filters or counts by.
    state.publish(events::Event::track_updated(
        std::move(doc), {{"change", "tags"}, {"fields", nlohmann::ordered_json::array()}}));
  }
  co_return std::nullopt;
}

}  // namespace morvel::writer
