// One tag write: read the track, decide the tags, write them with verification on the blocking
// pool, record the outcome and publish it, all under the process's single tag-write permit.

#include <algorithm>
#include <utility>

#include "morvel_core/curation.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/tagwrite.hpp"
#include "events/change.hpp"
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
  db::FileStamp stamp;
  std::optional<std::string> file_tags;
  std::string error;
};

// What the file is checked against: its stamp and the tags the write owns as the database knew
// them when the write was asked for, and when that was.
struct Known {
  std::optional<db::FileStamp> stamp;
  std::optional<std::string> file_tags;
  std::int64_t asked_at = 0;
  // The recording's playing time then (absent: the row's, for requests from before it was kept).
  std::optional<std::int64_t> duration_ms;
  // A write of ours was cut off by a stop (noted, never recorded): the file may hold it.
  bool ours_cut_off = false;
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

// The file work: the write with verification, and the file as a scan would read it after it (its
// stamp and the tags the write owns), so that the scan its rename wakes finds nothing new.
Outcome write_file(const state::AppState& state, const morvel_core::taxonomy::Taxonomy* tax,
                   const std::filesystem::path& path, const tagwrite::AlbumTags& tags, bool verify,
                   const std::optional<db::FileStamp>& recorded) {
  try {
    tagwrite::write(path, tags, verify, recorded);
  } catch (const std::exception& e) {
    return {Outcome::Kind::failed, {}, std::nullopt, e.what()};
  }
  const auto reading = scanner::read_file(*state.config, tax, path);
  if (reading.gone) {
    return {Outcome::Kind::failed, {}, std::nullopt,
            tagwrite::TagWriteError::refused(tagwrite::Found::gone, path).what()};
  }
  return {Outcome::Kind::written, reading.file.stamp, reading.file.file_tags, {}};
}

// Whether another program's change is to win over the edit: another recording at the path (its
// playing time differs from the one the edit was asked for: a scan may have read the new one
// first), or a change to the tags the write owns (they differ from what the file held when the
// write was asked for) made at or after the request. A change to other fields (or
// none: a touch, a backup, a sync) is not one, and the edit stands; so does an edit asked for
// after the file's change.
bool theirs_wins(const Known& known, const db::Track& track, const scanner::FileReading& reading) {
  constexpr std::int64_t k_same_recording_ms = 100;
  const std::optional<std::int64_t> then = known.duration_ms ? known.duration_ms : track.duration_ms;
  const auto& now = reading.file.duration_ms;
  if (then && now && (*then > *now ? *then - *now : *now - *then) > k_same_recording_ms) return true;
  if (reading.file.file_tags && reading.file.file_tags == known.file_tags) return false;
  // Our own write cut off before its record is no other program's change: the edit owed since is
  // the later one.
  if (known.ours_cut_off) return false;
  return reading.file.stamp.mtime >= known.asked_at;
}

// A file found gone: its row went missing, and the views that show the track hear of it.
asio::awaitable<void> publish_gone(const state::AppState& state, std::string id) {
  std::vector<std::string> ids;
  ids.push_back(std::move(id));
  std::string change = "scan";
  events::Touched where;
  co_await events::publish_change(state, std::move(change), std::move(ids), std::move(where));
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
// owed write it served is cleared: a new edit asks again) and told. With `reading` (another
// program's later change to the tags the write owns), the row takes what the file holds, in the
// same transaction: the row and the file agree.
asio::awaitable<std::string> refuse(const state::AppState& state, const std::string& id, const std::string& path,
                                    tagwrite::Found why, const std::optional<curation::OwedTagWrite>& owed,
                                    const scanner::FileReading* reading = nullptr) {
  std::string error = tagwrite::TagWriteError::refused(why, path).what();
  const char* reason = why == tagwrite::Found::read_only ? "read-only file"
                       : why == tagwrite::Found::gone    ? "the file is gone"
                                                         : "the file changed since it was last read";
  log::warn(k_component, "tag write refused", {{"track", id}, {"file", path}, {"reason", reason}});
  std::optional<db::Track> updated;
  try {
    updated = co_await state.db([&](db::Connection& c) {
      c.transaction([&] {
        curation::record_tag_write(c, id, error, std::nullopt, unix_now());
        if (owed) curation::clear_owed_tag_write(c, id, owed->version);
        if (reading) {
          scanner::record_file(c, *reading, unix_now());
          if (!reading->error) db::take_file_tags(c, id, reading->file);
        }
      });
      return reading ? db::get_track(c, id) : std::nullopt;
    });
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't record a refused tag write", {{"track", id}, {"error", e.what()}});
  }
  if (updated) state.publish(events::Event::track_updated(nlohmann::ordered_json(*updated)));
  state.publish(events::Event::tag_error(id, error));
  co_return error;
}

}  // namespace

asio::awaitable<std::optional<std::string>> write_now(state::AppState state, std::string id,
                                                      std::vector<std::string> extra_labels) {
  const auto permit = co_await state.tag_write->acquire();

  std::optional<db::TrackDetail> detail;
  std::optional<curation::OwedTagWrite> owed;
  Known known;  // the file as the database knew it when the write was asked for
  try {
    detail = co_await state.db([&](db::Connection& c) {
      owed = curation::owed_tag_write(c, id);
      auto d = db::track_detail(c, id);
      if (owed && owed->seen) {
        known = {owed->seen, owed->file_tags, owed->asked_at.value_or(owed->due_at), owed->duration_ms};
      } else if (d) {
        if (const auto stored = db::file_stamp(c, d->path)) known.stamp = stored->stamp;
      }
      // A request from before the tags were recorded compares with the latest reading.
      if (!known.file_tags) known.file_tags = curation::file_tags_of(c, id);
      known.ours_cut_off = curation::has_cut_off_write(c, id);
      return d;
    });
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't read a track to write its tags", {{"track", id}, {"error", e.what()}});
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
  std::optional<db::FileStamp> recorded = known.stamp;
  // A file a scan found gone since is refused as one found gone here.
  auto found = tagwrite::Found::gone;
  if (!went) found = co_await async::blocking([&] { return tagwrite::examine(detail->path, recorded); });
  if (found == tagwrite::Found::changed || found == tagwrite::Found::gone) {
    // The file was written since (or went): it is read again as a scan reads it. Only the tags
    // the write owns tell whether somebody else's change to them came after the edit; an edit
    // the change doesn't touch, or made after it, is written on top of it.
    const auto reading = co_await async::blocking([&] { return scanner::read_file(*state.config, tax.get(), detail->path); });
    if (reading.error) {
      log::warn(k_component, "couldn't read a file changed since it was last read",
                {{"track", id}, {"file", path}, {"error", *reading.error}});
    }
    if (reading.gone) {
      try {
        co_await state.db([&](db::Connection& c) { scanner::record_file(c, reading, unix_now()); });
      } catch (const std::exception& e) {
        log::warn(k_component, "couldn't record a file found gone", {{"track", id}, {"file", path}, {"error", e.what()}});
      }
      if (!went) co_await publish_gone(state, id);
      co_return co_await refuse(state, id, path, tagwrite::Found::gone, owed);
    }
    if (reading.error || theirs_wins(known, detail->track, reading)) {
      co_return co_await refuse(state, id, path, tagwrite::Found::changed, owed, &reading);
    }
    // The other fields the file holds now go into the row; the fields the write owns stay as the
    // edit set them (a write is owed), and the write goes on against the file as just read.
    try {
      detail = co_await state.db([&](db::Connection& c) {
        scanner::record_file(c, reading, unix_now());
        return db::track_detail(c, id);
      });
    } catch (const std::exception& e) {
      log::warn(k_component, "couldn't record a file read again", {{"track", id}, {"file", path}, {"error", e.what()}});
      co_return std::string(e.what());
    }
    if (!detail || !writable(state, *detail)) {
      co_await clear_owed(state, id, owed);
      co_return std::nullopt;
    }
    state.publish(events::Event::track_updated(nlohmann::ordered_json(detail->track)));
    recorded = reading.file.stamp;
    found = co_await async::blocking([&] { return tagwrite::examine(detail->path, recorded); });
    if (found == tagwrite::Found::changed || found == tagwrite::Found::gone) {
      co_return co_await refuse(state, id, path, found, owed);
    }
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
      co_await async::blocking([&] { return write_file(state, tax.get(), detail->path, *to_write, verify, recorded); });

  const bool failed = outcome.kind == Outcome::Kind::failed;
  std::optional<db::Track> updated;
  try {
    updated = co_await state.db([&](db::Connection& c) {
      c.transaction([&] {
        curation::record_tag_write(c, id, failed ? std::optional(outcome.error) : std::nullopt,
                                   failed ? std::nullopt : std::optional(outcome.stamp), unix_now(), noted,
                                   outcome.file_tags);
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
