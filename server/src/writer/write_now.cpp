// One tag write: read the track, decide the tags, write them with verification on the blocking
// pool, record the outcome and publish it, all under the process's single tag-write permit.

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "morvel_core/curation.hpp"
#include "morvel_core/db.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/tagwrite.hpp"
#include "events/change.hpp"
#include "unix_now.hpp"
#include "writer/decide.hpp"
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

// How many times a write that meets a change of its file is read again and tried again at once,
// before it waits for the next try like any other failure.
constexpr int k_rounds_at_once = 3;

struct Attempt {
  enum class Kind {
    written,
    failed,  // stays owed, tried again after a pause
    again,   // the file changed under the write, or the file at the path isn't the one put there:
             // read again and tried again at once
    ends,    // can never be written (a format without these tags): reported, no longer owed
    settling,  // somebody is writing the file: it waits until it has stopped changing
  } kind = Kind::written;
  db::FileStamp stamp;
  std::optional<std::string> file_tags;
  std::string error;
  // The write failed after it put its file in place (the folder's flush failed, or the file at
  // the path is no longer the one it put there): the file may hold it.
  bool placed = false;
  // ... and the file at the path is still the one it put there, read as `stamp` and `file_tags`:
  // recorded, so that the next look finds a write of ours there, not another program's change.
  bool placement_read = false;
};

// What the file is checked against: its stamp and the tags the write owns as the database knew
// them when the write was asked for, and when that was.
struct Known {
  std::optional<db::FileStamp> stamp;
  std::optional<std::string> file_tags;
  std::int64_t asked_at = 0;
  // The recording's playing time then (absent: the row's, for requests from before it was kept).
  std::optional<std::int64_t> duration_ms;
  // A write of ours was cut off by a stop, or failed after its rename, and none was recorded as
  // written since: the file may hold it.
  bool ours_unsure = false;
};

// What the row says: its state, whether it is still a library track in a library folder, and
// whether its format can hold the tags.
void row_facts(const state::AppState& state, const std::optional<db::TrackDetail>& d, Facts& f) {
  if (!d) {
    f.row = RowState::gone;
    return;
  }
  f.row = row_state(d->track.state);
  f.library = d->track.role == "library";
  const auto* folder = state.config->folder_of(d->path);
  f.in_library_folder = folder != nullptr && folder->role == morvel_core::config::Role::library;
  f.holds_tags = tagwrite::holds_tags(tagwrite::format_of(d->path));
}

// The settle time of the track's folder: a file changed within it is not read for a write.
std::uint64_t settle_seconds_of(const state::AppState& state, const std::string& path) {
  const auto* folder = state.config->folder_of(path);
  return folder != nullptr ? folder->settle_seconds : 0;
}

FileState file_state_of(tagwrite::Found found) {
  switch (found) {
    case tagwrite::Found::as_recorded:
      return FileState::as_recorded;
    case tagwrite::Found::changed:
      return FileState::changed;
    case tagwrite::Found::read_only:
      return FileState::read_only;
    case tagwrite::Found::gone:
      return FileState::gone;
    case tagwrite::Found::settling:
      return FileState::settling;
    case tagwrite::Found::link:
      return FileState::link;
    case tagwrite::Found::not_a_file:
      return FileState::not_a_file;
  }
  return FileState::changed;
}

// What a file holds, read at most once a round: none when it can't be read (not an error here:
// the write says what is wrong with the file).
class Held {
 public:
  const std::optional<tagwrite::WrittenTags>& of(const std::string& path) {
    if (path_ != path) {
      path_ = path;
      tags_.reset();
      try {
        tags_ = tagwrite::read_written(path);
      } catch (const std::exception&) {
      }
    }
    return tags_;
  }

 private:
  std::optional<std::string> path_;
  std::optional<tagwrite::WrittenTags> tags_;
};

// What the file holds (`current`) decides the tags: none when it holds them already.
std::optional<tagwrite::AlbumTags> tags_to_write(const db::TrackDetail& d, const morvel_core::taxonomy::Taxonomy& tax,
                                                 tagwrite::AlbumTags tags, bool keep_album,
                                                 const std::vector<std::string>& extra_labels,
                                                 const std::optional<tagwrite::WrittenTags>& current) {
  if (keep_album) {
    if (!current) return std::nullopt;
    tags.album = current->album;
  }
  tags.comment = curation::comment_for(d.track, tax, d.original_comment, current ? current->comment : std::nullopt,
                                       extra_labels);
  if (current && current->matches(tags)) return std::nullopt;
  return tags;
}

// A change under the write, or a file at the path that isn't the one put there.
bool met_a_change(const tagwrite::TagWriteError& e) {
  if (e.kind() == tagwrite::TagWriteError::Kind::Refused) return e.refusal() == tagwrite::Found::changed;
  return e.kind() == tagwrite::TagWriteError::Kind::Io &&
         e.code() == std::make_error_code(std::errc::resource_unavailable_try_again);
}

// The file work: the write with verification, and the file as a scan would read it after it (its
// stamp and the tags the write owns), so that the scan its rename wakes finds nothing new. Only
// the file the write put in place is recorded as written: one put at the path since (another
// device or inode, before or after the reading) is read again.
Attempt write_file(const state::AppState& state, const morvel_core::taxonomy::Taxonomy* tax,
                   const std::filesystem::path& path, const tagwrite::AlbumTags& tags, bool verify,
                   const std::optional<db::FileStamp>& recorded, const tagwrite::WriteHooks& hooks,
                   std::uint64_t settle_seconds) {
  tagwrite::Placed placed;
  try {
    placed = tagwrite::write(path, tags, verify, recorded, hooks, settle_seconds);
  } catch (const tagwrite::TagWriteError& e) {
    const bool settling =
        e.kind() == tagwrite::TagWriteError::Kind::Refused && e.refusal() == tagwrite::Found::settling;
    const auto kind = settling        ? Attempt::Kind::settling
                      : met_a_change(e) ? Attempt::Kind::again
                      : e.kind() == tagwrite::TagWriteError::Kind::Unsupported ? Attempt::Kind::ends
                                                                                : Attempt::Kind::failed;
    Attempt failed{kind, {}, std::nullopt, e.what(), e.placed().has_value()};
    if (e.placed()) {
      // Placed, but not flushed: the file at the path, while it is still the one put there.
      const auto reading = scanner::read_file(*state.config, tax, path);
      if (!reading.gone && !reading.error && tagwrite::placed_at(path) == *e.placed()) {
        failed.stamp = reading.file.stamp;
        failed.file_tags = reading.file.file_tags;
        failed.placement_read = true;
      }
    }
    return failed;
  } catch (const std::exception& e) {
    return {Attempt::Kind::failed, {}, std::nullopt, e.what()};
  }
  const auto before = tagwrite::placed_at(path);
  const auto reading = scanner::read_file(*state.config, tax, path);
  const auto after = tagwrite::placed_at(path);
  if (reading.gone || before != placed || after != placed) {
    return {Attempt::Kind::again, {}, std::nullopt,
            fmt::format("{} was replaced or moved right after its tags were written", path.string()), true};
  }
  return {Attempt::Kind::written, reading.file.stamp, reading.file.file_tags, {}};
}

// A file found gone: its row went missing, and the views that show the track hear of it.
asio::awaitable<void> publish_gone(const state::AppState& state, std::string id) {
  std::vector<std::string> ids;
  ids.push_back(std::move(id));
  std::string change = "scan";
  events::Touched where;
  co_await events::publish_change(state, std::move(change), std::move(ids), std::move(where));
}

// The owed write ends without a write (the track is no longer one to write, or its file holds the
// tags already); a request that came meanwhile stays owed.
asio::awaitable<void> end_owed(const state::AppState& state, const std::string& id,
                               const std::optional<curation::OwedTagWrite>& owed) {
  if (!owed) co_return;
  try {
    co_await state.db([&](db::Connection& c) { curation::clear_owed_tag_write(c, id, owed->version); });
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't clear an owed tag write", {{"track", id}, {"error", e.what()}});
  }
}

// A refusal of the file as it stands (another program's change, a file away, a read-only file).
struct Refusal {
  tagwrite::Found why;
  std::string path;
};

// How a write that wasn't made is settled.
struct Settle {
  std::optional<std::int64_t> noted;  // the note of the attempt, closed with the error
  bool ends = false;                  // the owed write ends (else it stays owed)
  bool told = true;                   // logged at WARN and published as "tag.error"
  const scanner::FileReading* theirs = nullptr;  // the row takes what the file holds
  // The noted attempt failed after it put its file in place: its note is closed as a write that
  // may have landed (as one cut off by a stop is), so that the next look takes the file holding
  // the edit for the edit written, never for another program's change; the failure is recorded
  // as an attempt of its own, which the track shows.
  bool placed = false;
  // Logged as "tag write refused" with its reason, once while the same failure repeats.
  std::optional<Refusal> refused{};
  // The file the noted attempt put in place, read (Attempt::placement_read): recorded as the row's.
  const Attempt* placement = nullptr;
};

// Records the error as the attempt's outcome (closing its note), ends the owed write or leaves it
// owed, and tells it. With `theirs` (another program's later change to the tags the write owns),
// the row takes what the file holds, in the same transaction: the row and the file agree.
asio::awaitable<void> settle(const state::AppState& state, const std::string& id, const std::string& error,
                             const std::optional<curation::OwedTagWrite>& owed, const Settle& how) {
  std::optional<db::Track> updated;
  // A file found as it was at the last try (still away, still read-only) adds no record and no
  // news: the track shows that error already.
  bool repeated = false;
  try {
    updated = co_await state.db([&](db::Connection& c) -> std::optional<db::Track> {
      if (!how.noted && !how.ends && !how.theirs) {
        repeated = db::last_tag_error(c, id) == error;
        if (repeated) return std::nullopt;
      }
      c.transaction([&] {
        // Without the note, record_tag_write closes it as cut off and adds the failure beside it.
        curation::record_tag_write(c, id, error, std::nullopt, unix_now(), how.placed ? std::nullopt : how.noted);
        if (how.placement) curation::record_placement(c, id, how.placement->stamp, how.placement->file_tags);
        if (how.ends && owed) curation::clear_owed_tag_write(c, id, owed->version);
        if (how.theirs) {
          scanner::record_file(c, *how.theirs, unix_now());
          if (!how.theirs->error) db::take_file_tags(c, id, how.theirs->file);
        }
      });
      return how.theirs ? db::get_track(c, id) : std::nullopt;
    });
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't record a tag write not made", {{"track", id}, {"error", e.what()}});
  }
  if (repeated) {
    log::debug(k_component, "tag write still can't be made", {{"track", id}, {"error", error}});
    co_return;
  }
  if (updated) state.publish(events::Event::track_updated(nlohmann::ordered_json(*updated)));
  if (how.refused) {
    const auto why = how.refused->why;
    const char* reason = why == tagwrite::Found::read_only    ? "read-only file"
                         : why == tagwrite::Found::gone       ? "the file is gone"
                         : why == tagwrite::Found::settling   ? "the file is still being written"
                         : why == tagwrite::Found::link       ? "a symbolic link is in the file's place"
                         : why == tagwrite::Found::not_a_file ? "no regular file is in the file's place"
                                                              : "the file changed since it was last read";
    log::warn(k_component, "tag write refused", {{"track", id}, {"file", how.refused->path}, {"reason", reason}});
  }
  if (!how.told) {
    log::info(k_component, "tag write met a change of its file; it is read again", {{"track", id}, {"error", error}});
    co_return;
  }
  log::warn(k_component, "tag write failed",
            {{"track", id}, {"error", error}, {"owed", how.ends ? "no longer" : "still, tried again later"}});
  state.publish(events::Event::tag_error(id, error));
}

// What a round of a write came to, and what follows it.
struct Round {
  std::optional<std::string> error;
  enum class Then { done, again_now, later } then = Then::done;
  bool changed = false;  // the track's row changed (written, or the file read again), not yet told
  // The file is still being written by somebody: it has settled this long after its last change.
  std::optional<std::chrono::seconds> settling{};
};

// Whose news a write's change is: its own "track.updated", or the run of writes it is part of
// (one "tracks.changed" for the run, published by the tag writer task).
enum class News { own, run };

// The file holds the write: recorded with the file's stamp and tags, the owed write served ends
// (a request that came meanwhile stays owed), and the track's news goes out.
asio::awaitable<Round> record_written(const state::AppState& state, const std::string& id,
                                      const std::optional<curation::OwedTagWrite>& owed, const Attempt& outcome,
                                      std::optional<std::int64_t> noted, News news) {
  std::optional<db::Track> updated;
  try {
    updated = co_await state.db([&](db::Connection& c) {
      c.transaction([&] {
        curation::record_tag_write(c, id, std::nullopt, outcome.stamp, unix_now(), noted, outcome.file_tags);
        if (owed) curation::clear_owed_tag_write(c, id, owed->version);
      });
      return db::get_track(c, id);
    });
  } catch (const std::exception& e) {
    // The file holds its new tags but the database doesn't know; the note stays, so an undo of the
    // track's keep is refused, and the write stays owed.
    log::error(k_component, "tags written, but couldn't record it", {{"track", id}, {"error", e.what()}});
    co_return Round{std::string(e.what()), Round::Then::later};
  }
  if (updated && news == News::run) {
    Round told;
    told.changed = true;
    co_return told;
  }
  if (updated) {
    nlohmann::ordered_json doc = *updated;
    // A tag write changes none of the fields a view filters or counts by.
    state.publish(events::Event::track_updated(
        std::move(doc), {{"change", "tags"}, {"fields", nlohmann::ordered_json::array()}}));
  }
  co_return Round{};
}

// One round of a write: the track read again and its file looked at (what is known), the decision
// taken on it, and the decision acted on. `last`: a change met now waits for the next try instead
// of another round.
asio::awaitable<Round> one_round(const state::AppState& state, const std::string& id,
                                 std::vector<std::string> extra_labels, const tagwrite::WriteHooks& hooks, bool last,
                                 News news, bool& reread) {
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
      known.ours_unsure = curation::has_cut_off_write(c, id);
      return d;
    });
  } catch (const std::exception& e) {
    log::warn(k_component, "couldn't read a track to write its tags", {{"track", id}, {"error", e.what()}});
    co_return Round{std::string(e.what()), Round::Then::later};
  }
  // Every write is asked for with its owed row. Nothing owed: the write was settled since it was
  // asked for (written, refused for another program's later change, or ended by the user), and a
  // second request that waited meanwhile must not write the row's tags over the file after all.
  if (!owed) co_return Round{};
  for (auto& label : owed->drop_labels) {
    if (std::find(extra_labels.begin(), extra_labels.end(), label) == extra_labels.end()) {
      extra_labels.push_back(std::move(label));
    }
  }

  // What is known: the row, then (unless the row decides) the file.
  Facts facts;
  row_facts(state, detail, facts);
  // A keep's tags wait for its undo window: a request before then (a scan that read the kept file)
  // is tried again after the pause, and the keep's own request comes once the window has passed.
  // (A deadline further off than any window is a clock set back since, and doesn't hold the write.)
  const auto wait = owed->due_at - unix_now();
  facts.window_open = wait > 0 && wait <= state.keep_tag_delay.count();
  facts.ours_unsure = known.ours_unsure;
  const auto tax = state.tax();
  Held held;
  const auto owed_now = [&](const db::TrackDetail& d) {
    return tags_to_write(d, *tax, curation::album_tags_for(d.track, *tax, *state.config),
                         curation::keeps_album(d.track, *tax), extra_labels, held.of(d.path));
  };
  std::optional<db::FileStamp> recorded = known.stamp;
  std::optional<scanner::FileReading> read_again;
  const std::string path = detail ? detail->path : std::string();
  const std::uint64_t settle_seconds = settle_seconds_of(state, path);
  if (!decided_by_row(facts)) {
    auto found = co_await async::blocking([&] { return tagwrite::examine(path, recorded, settle_seconds); });
    // A row a scan found missing or unreadable: its file is read again, as it may be back.
    const bool look_again = facts.row != RowState::ok && facts.row != RowState::pending_delete;
    if (look_again && (found == tagwrite::Found::as_recorded || found == tagwrite::Found::read_only)) {
      found = tagwrite::Found::changed;
    }
    facts.file = file_state_of(found);
    if (found == tagwrite::Found::changed) {
      // The file was written since: it is read again as a scan reads it. Only the tags the write
      // owns tell whether somebody else's change to them came after the edit.
      read_again = co_await async::blocking([&] { return scanner::read_file(*state.config, tax.get(), path); });
      const auto& reading = *read_again;
      if (reading.gone) {
        facts.file = FileState::gone;
      } else if (reading.error) {
        facts.file = FileState::unreadable;
      } else {
        constexpr std::int64_t k_same_recording_ms = 100;
        const std::optional<std::int64_t> then = known.duration_ms ? known.duration_ms : detail->track.duration_ms;
        const auto& now = reading.file.duration_ms;
        facts.reading.other_recording =
            then && now && (*then > *now ? *then - *now : *now - *then) > k_same_recording_ms;
        facts.reading.owned_as_known = reading.file.file_tags && reading.file.file_tags == known.file_tags;
        facts.reading.written_since_request = reading.file.stamp.mtime >= known.asked_at;
      }
    }
    if (facts.file == FileState::as_recorded || facts.file == FileState::read_only ||
        facts.file == FileState::changed) {
      facts.holds_edit = !co_await async::blocking([&] { return owed_now(*detail); });
    }
  }

  const Decision decision = decide(facts);
  // A failure: the write stays owed and is tried again after a pause.
  const auto later = [&](std::string error, Settle how = {}) -> asio::awaitable<Round> {
    co_await settle(state, id, error, owed, how);
    co_return Round{std::move(error), Round::Then::later};
  };
  // The file as it stands is not written (away, read-only, still being written, not a file): the
  // write stays owed.
  const auto refused = [&](tagwrite::Found why) -> asio::awaitable<Round> {
    Settle how;
    how.refused = Refusal{why, path};
    auto round = co_await later(tagwrite::TagWriteError::refused(why, path).what(), std::move(how));
    if (why == tagwrite::Found::settling) round.settling = std::chrono::seconds(settle_seconds);
    co_return round;
  };
  switch (decision.outcome) {
    case Outcome::ended_by_user:
      co_await end_owed(state, id, owed);
      co_return Round{};
    case Outcome::not_ownable: {
      const std::string error = tagwrite::TagWriteError::unsupported(tagwrite::format_of(path)).what();
      co_await settle(state, id, error, owed, Settle{std::nullopt, true, true, nullptr});
      co_return Round{error, Round::Then::done};
    }
    case Outcome::conflict: {
      const std::string error = tagwrite::TagWriteError::refused(tagwrite::Found::changed, path).what();
      // Named: a braced temporary in a coroutine call's arguments is freed wrongly by GCC 12.
      const Settle theirs{std::nullopt, true, true, &*read_again, false, Refusal{tagwrite::Found::changed, path}};
      co_await settle(state, id, error, owed, theirs);
      co_return Round{error, Round::Then::done};
    }
    case Outcome::wait:
      switch (decision.wait) {
        case Wait::undo_window:
        case Wait::pending_delete:
        case Wait::none:
          co_return Round{std::nullopt, Round::Then::later};
        case Wait::settling:
          co_return co_await refused(tagwrite::Found::settling);
        case Wait::read_only:
          co_return co_await refused(tagwrite::Found::read_only);
        case Wait::unreadable:
          log::warn(k_component, "couldn't read a file changed since it was last read",
                    {{"track", id}, {"file", path}, {"error", read_again->error.value_or("")}});
          co_return co_await later(read_again->error.value_or(""));
        case Wait::gone:
        case Wait::link:
        case Wait::not_a_file: {
          // The write waits for the file: it is made when the file comes back. A row a scan hasn't
          // marked missing yet is marked now, and the views that show the track hear of it.
          if (facts.row != RowState::missing) {
            try {
              const auto gone = co_await async::blocking([&] {
                auto reading = scanner::read_file(*state.config, tax.get(), path);
                reading.gone = true;
                return reading;
              });
              co_await state.db([&](db::Connection& c) { scanner::record_file(c, gone, unix_now()); });
            } catch (const std::exception& e) {
              log::warn(k_component, "couldn't record a file found gone",
                        {{"track", id}, {"file", path}, {"error", e.what()}});
            }
            co_await publish_gone(state, id);
          }
          const auto why = decision.wait == Wait::link         ? tagwrite::Found::link
                           : decision.wait == Wait::not_a_file ? tagwrite::Found::not_a_file
                                                               : tagwrite::Found::gone;
          co_return co_await refused(why);
        }
      }
      co_return Round{std::nullopt, Round::Then::later};
    case Outcome::written:
    case Outcome::write_now:
      break;
  }

  if (read_again) {
    // The other fields the file holds now go into the row; the fields the write owns stay as the
    // edit set them (a write is owed), and the write goes on against the file as just read.
    try {
      detail = co_await state.db([&](db::Connection& c) {
        scanner::record_file(c, *read_again, unix_now());
        return db::track_detail(c, id);
      });
    } catch (const std::exception& e) {
      log::warn(k_component, "couldn't record a file read again", {{"track", id}, {"file", path}, {"error", e.what()}});
      co_return Round{std::string(e.what()), Round::Then::later};
    }
    // The row as it is now, decided again: it may have left the library meanwhile, or been deleted
    // (which can still be undone: the write waits, and the next try decides from the start).
    Facts now;
    row_facts(state, detail, now);
    if (decided_by_row(now)) {
      if (decide(now).outcome != Outcome::ended_by_user) co_return Round{std::nullopt, Round::Then::later};
      co_await end_owed(state, id, owed);
      co_return Round{};
    }
    if (news == News::own) state.publish(events::Event::track_updated(nlohmann::ordered_json(detail->track)));
    reread = true;  // the row took what the file holds now
    recorded = read_again->file.stamp;
    const auto found = co_await async::blocking([&] { return tagwrite::examine(path, recorded, settle_seconds); });
    if (found == tagwrite::Found::changed) {
      // Changed again while it was read: read once more, or, after the last round, later.
      std::string error = tagwrite::TagWriteError::refused(found, path).what();
      if (!last) co_return Round{std::move(error), Round::Then::again_now};
      co_return co_await later(std::move(error));
    }
    if (found != tagwrite::Found::as_recorded && found != tagwrite::Found::read_only) {
      co_return co_await refused(found);
    }
    facts.file = file_state_of(found);
  }

  const bool verify = state.config->tags.verify_after_write;
  const auto to_write = co_await async::blocking([&] { return owed_now(*detail); });
  if (!to_write) {
    // The file holds the tags already. After a write of ours cut off by a stop or failed after
    // its rename, that write is recorded now, with the file as read (a scan finds nothing new in
    // it), once its folder is flushed: the rename then outlives a crash. The file is read here
    // when its stamp was the recorded one (a scan may have recorded the new file meanwhile).
    if (known.ours_unsure && !read_again) {
      read_again = co_await async::blocking([&] { return scanner::read_file(*state.config, tax.get(), path); });
    }
    if (known.ours_unsure && !read_again->gone && !read_again->error) {
      const auto unflushed = co_await async::blocking([&]() -> std::optional<std::string> {
        try {
          tagwrite::flush_folder_of(path);
          return std::nullopt;
        } catch (const tagwrite::TagWriteError& e) {
          return e.what();
        }
      });
      if (unflushed) co_return co_await later(*unflushed);
      // Named: a braced temporary in a coroutine call's arguments is freed wrongly by GCC 12.
      const Attempt landed{Attempt::Kind::written, read_again->file.stamp, read_again->file.file_tags, {}};
      co_return co_await record_written(state, id, owed, landed, std::nullopt, news);
    }
    co_await end_owed(state, id, owed);
    co_return Round{};
  }
  if (facts.file == FileState::read_only) co_return co_await refused(tagwrite::Found::read_only);
  // Noted before the file is touched: a write cut off before its record leaves the note, which
  // keeps an undo from taking a retagged file back to the Inbox.
  std::int64_t noted = 0;
  try {
    noted = co_await state.db([&](db::Connection& c) { return curation::note_tag_write(c, id, unix_now()); });
  } catch (const std::exception& e) {
    co_return Round{std::string(e.what()), Round::Then::later};
  }
  const Attempt outcome = co_await async::blocking(
      [&] { return write_file(state, tax.get(), path, *to_write, verify, recorded, hooks, settle_seconds); });
  switch (outcome.kind) {
    case Attempt::Kind::written:
      co_return co_await record_written(state, id, owed, outcome, noted, news);
    case Attempt::Kind::again:
      if (!last) {
        co_await settle(state, id, outcome.error, owed, Settle{noted, false, false, nullptr, outcome.placed});
        co_return Round{outcome.error, Round::Then::again_now};
      }
      co_return co_await later(outcome.error, Settle{noted, false, true, nullptr, outcome.placed});
    case Attempt::Kind::ends:
      co_await settle(state, id, outcome.error, owed, Settle{noted, true, true, nullptr});
      co_return Round{outcome.error, Round::Then::done};
    case Attempt::Kind::settling: {
      // Somebody started writing the file since it was looked at: it waits like any file settling.
      auto round = co_await later(outcome.error, Settle{noted, false, true, nullptr, false,
                                                        Refusal{tagwrite::Found::settling, path}});
      round.settling = std::chrono::seconds(settle_seconds);
      co_return round;
    }
    case Attempt::Kind::failed:
      break;
  }
  const Settle failed{noted, false, true, nullptr, outcome.placed, std::nullopt,
                      outcome.placement_read ? &outcome : nullptr};
  co_return co_await later(outcome.error, failed);
}
}  // namespace

asio::awaitable<WriteResult> write_once(state::AppState state, std::string id, std::vector<std::string> extra_labels,
                                        tagwrite::WriteHooks hooks, bool gather) {
  const auto permit = co_await state.tag_write->acquire();
  const News news = gather ? News::run : News::own;
  bool reread = false;
  for (int round = 1;; ++round) {
    auto r = co_await one_round(state, id, extra_labels, hooks, round >= k_rounds_at_once, news, reread);
    if (r.then != Round::Then::again_now) {
      co_return WriteResult{std::move(r.error), r.then == Round::Then::later, gather && (r.changed || reread),
                            r.settling};
    }
  }
}

asio::awaitable<std::optional<std::string>> write_now(state::AppState state, std::string id,
                                                      std::vector<std::string> extra_labels) {
  auto result = co_await write_once(state, id, std::move(extra_labels), {}, false);
  hand_back(state, std::move(id), result);
  co_return std::move(result.error);
}

void hand_back(const state::AppState& state, std::string id, const WriteResult& result) {
  if (result.retry) state.writer_tx->send(state::TagRequest{std::move(id), false, true});
}

}  // namespace morvel::writer
