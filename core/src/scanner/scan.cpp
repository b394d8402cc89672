#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "morvel_core/config.hpp"
#include "morvel_core/db/bulk.hpp"
#include "morvel_core/db/checkpointer.hpp"
#include "morvel_core/db/sqlite.hpp"
#include "morvel_core/db/track.hpp"
#include "morvel_core/db/unflushed.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/scanner.hpp"
#include "morvel_core/tags.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/trash.hpp"
#include "db/scanned_upsert.hpp"
#include "scanner/interpret.hpp"
#include "scanner/known_rows.hpp"
#include "scanner/one_file.hpp"
#include "scanner/parallel_read.hpp"

namespace morvel_core::scanner {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view component = "morvel_core::scanner";

// A modification time this far ahead of the clock is not a write in progress (a write sets it to
// now): such a file counts as settled, or it would stay settling for ever.
constexpr std::int64_t future_slack_seconds = 5;

// Files whose tags are read together, then written in one transaction.
constexpr std::size_t chunk_size = 256;
// Stored rows looked up in one step at most (a rescan of unchanged files reads only these).
constexpr std::size_t lookups_per_step = 4096;
// Rows written between the scan's own checkpoints: a rescan that rewrites every row keeps the
// write-ahead log to a few megabytes instead of letting it grow past the database.
constexpr std::size_t rows_per_checkpoint = 2048;

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

bool is_settling(std::int64_t now, std::int64_t mtime, std::uint64_t settle_seconds) {
  const std::int64_t age = saturating_sub(now, mtime);
  if (age < -future_slack_seconds) return false;
  return age < 0 || static_cast<std::uint64_t>(age) < settle_seconds;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return config::path_starts_with(a, b) && config::path_starts_with(b, a);
}

// Walked files handed to the steps in groups of this many.
constexpr std::size_t walk_batch = 64;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Extension of a name (after its last "."), as UTF-8; none when absent or not UTF-8.
std::optional<std::string> extension_text(const fs::path& name) {
  std::string ext = name.extension().native();
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return std::nullopt;
  return ext.substr(1);
}

class FolderScan {
 public:
  FolderScan(const config::Config& config, const taxonomy::Taxonomy* taxonomy, const config::Folder& folder,
             std::int64_t now, ScanOptions options)
      : config_(config),
        taxonomy_(taxonomy),
        folder_(folder),
        options_(std::move(options)),
        now_(now),
        granularity_(db::time_granularity(folder.path)),
        known_(folder.name, folder.path) {
    report_.folder = folder.name;
  }
  FolderScan(const FolderScan&) = delete;
  FolderScan& operator=(const FolderScan&) = delete;
  ~FolderScan() {
    stopping_ = true;
    if (walker_.joinable()) walker_.join();
  }

  // The walk: what is on disk, without the database.
  void walk_folder() {
    std::error_code ec;
    report_.exists = fs::is_directory(folder_.path, ec);
    walk_all();
  }

  // The same walk on a thread of its own: the steps take the files as they are found (waiting for
  // more when they have none), so that the walk overlaps the reading of tags and writing of rows.
  void start_walk() {
    std::error_code ec;
    report_.exists = fs::is_directory(folder_.path, ec);
    walker_ = std::thread([this] { walk_all(); });
  }

  // The next part of the scan on the database: lookups of walked files up to one chunk of files to
  // read, and their rows. True once the scan is complete (the last part marks missing files).
  bool step(db::Connection& conn) {
    conn_ = &conn;
    if (!report_.exists) {
      log::warn(component, "folder doesn't exist; its tracks show as missing",
                {{"folder", folder_.name}, {"path", text::path_text(folder_.path)}});
      report_.missing = static_cast<std::uint32_t>(
          conn.prepare("UPDATE tracks SET state = 'missing' WHERE folder = ?1 AND state != 'missing'")
              .bind_all(folder_.name)
              .run());
      if (report_.missing > 0) report_.changed_unnamed = true;
      return true;
    }
    // While a folder is scanned its commits are not flushed one by one: rows a power cut loses are
    // found again by the next scan, and the next flushed commit (a curation record) takes them to
    // the disk before itself.
    const db::UnflushedCommits unflushed(conn);
    known_.refresh(conn);
    try {
      // While the indexes are paused (a first scan) the scan runs to its end in this part, so that
      // nobody else writes to a table without its indexes.
      do {
        std::size_t looked_up = 0;
        while (pending_.size() < chunk_size && looked_up < lookups_per_step && next_candidate(true)) {
          consider(std::move(candidates_[next_++]));
          ++looked_up;
        }
        flush();  // the chunk read meanwhile is written; this one is read until the next part
      } while (pause_ && next_candidate(true));
      if (next_candidate(false) || !walk_finished()) {
        known_.keep_after_own_writes(conn);
        return false;
      }
      write_in_flight();
    } catch (...) {
      pause_.reset();  // the indexes are built again now, on this connection
      throw;
    }
    if (pause_) {
      conn.transaction([&] { pause_->restore(); });
      pause_.reset();
    }
    if (bad_names_ > 0) {
      log::warn(component, "left out files whose names aren't valid UTF-8",
                {{"folder", folder_.name}, {"count", bad_names_}});
    }
    const auto gone = known_.missing(seen_);
    const auto marked = detail::mark_paths_missing(conn, folder_.name, gone);
    report_.missing += static_cast<std::uint32_t>(marked);
    if (marked > 0) {
      for (const auto& p : gone) note_changed(p);
    }
    candidates_.clear();
    return true;
  }

  const ScanReport& report() const { return report_; }

 private:
  void walk_all() {
    try {
      if (report_.exists) walk(folder_.path, fs::path());
      publish();
    } catch (...) {
      const std::lock_guard lock(feed_mutex_);
      walk_error_ = std::current_exception();
    }
    {
      const std::lock_guard lock(feed_mutex_);
      walk_done_ = true;
    }
    feed_changed_.notify_all();
  }

  // Each entry's type from the directory itself where the file system gives it; a symbolic link
  // is neither followed nor read.
  void walk(const fs::path& dir, const fs::path& rel_dir) {
    const std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return;
    const int fd = ::dirfd(d.get());
    while (!stopping_.load(std::memory_order_relaxed)) {
      const dirent* e = ::readdir(d.get());
      if (e == nullptr) return;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      bool stated = false;
      std::int64_t taken_at = 0;
      unsigned type = e->d_type;
      if (type == DT_UNKNOWN) {
        taken_at = db::stamp_clock();
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        stated = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        const fs::path path = dir / name;
        if (config_.delete_.folder && same_path(path, *config_.delete_.folder)) continue;
        // A folder at the top of its volume holds the volume's trash: trashed files are no tracks.
        if (trash::is_trash_folder_name(name)) continue;
        walk(path, rel_dir / name);
      } else if (type == DT_REG) {
        file(fd, e->d_name, dir / name, rel_dir / name, stated ? &st : nullptr, taken_at);
      }
    }
  }

  // Hands the files walked since the last time to the steps.
  void publish() {
    {
      const std::lock_guard lock(feed_mutex_);
      if (feed_.empty()) {
        feed_.swap(walked_);
      } else {
        for (auto& c : walked_) feed_.push_back(std::move(c));
      }
    }
    walked_.clear();
    feed_changed_.notify_all();
  }

  // True when a walked file waits at next_; takes what the walk handed over meanwhile, waiting for
  // it when `wait` is set and the walk goes on.
  bool next_candidate(bool wait) {
    if (next_ < candidates_.size()) return true;
    std::unique_lock lock(feed_mutex_);
    if (wait) feed_changed_.wait(lock, [&] { return !feed_.empty() || walk_done_; });
    if (walk_error_) std::rethrow_exception(walk_error_);
    if (feed_.empty()) return false;
    candidates_.clear();
    candidates_.swap(feed_);
    next_ = 0;
    return true;
  }

  // Every file is walked and taken; what the walk wrote is seen from here on.
  bool walk_finished() {
    const std::lock_guard lock(feed_mutex_);
    return walk_done_ && feed_.empty();
  }

  bool is_audio(const std::optional<std::string>& ext) const {
    if (!ext) return false;
    for (const auto& e : config_.scan.extensions) {
      if (text::iequals_ascii(*ext, e)) return true;
    }
    return false;
  }

  void file(int dir_fd, const char* name, const fs::path& path, const fs::path& rel, const struct stat* stated,
            std::int64_t taken_at) {
    const auto ext = extension_text(rel.filename());
    if (!is_audio(ext)) {
      if (folder_.ignore_set.is_match(rel) && is_audio(extension_text(rel.filename().stem()))) ++report_.partial;
      return;
    }
    if (folder_.ignore_set.is_match(rel)) {
      ++report_.ignored;
      return;
    }
    // A name that isn't UTF-8 can't be stored as the text path it would be found by again.
    const std::string path_bytes = path.native();
    if (!text::is_valid_utf8(path_bytes)) {
      ++report_.ignored;
      ++bad_names_;
      return;
    }
    struct stat st {};
    if (stated != nullptr) {
      st = *stated;
    } else {
      taken_at = db::stamp_clock();
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    }
    const std::string path_text = path_bytes;
    seen_.push_back(path_text);
    ++report_.seen;
    walked_.push_back({path, detail::listed_file(folder_, config_.inbox.batch_format, path_text, rel,
                                                 db::stamp_of(st, taken_at, granularity_), *ext)});
    if (walked_.size() >= walk_batch) publish();
  }

  struct Candidate {
    fs::path path;
    db::ScannedFile file;
  };

  // How a file to read stood against its row when the walk looked it up.
  enum class Seen : std::uint8_t {
    new_file,  // no row
    changed,   // another stamp
    unsure,    // the recorded stamp matches but can't vouch for the file
  };
  struct Lookup {
    Seen seen = Seen::new_file;
    db::FileStamp stored;  // the row's stamp then
    bool moved = false;    // the row was missing, or its location isn't the file's
  };

  // A file whose stamp is the one its row holds is no news, however recent its mtime: a file the
  // tag writer just wrote has the stamp the writer recorded. One whose recorded stamp can't vouch
  // for it (taken within its own change's second) is read again at once, and is news only when
  // what it holds changed. Any other file is read once it has settled.
  void consider(Candidate c) {
    db::ScannedFile& f = c.file;
    const auto stored = known_.find(*conn_, f.path);
    const auto match = stored ? db::compare(stored->stamp, f.stamp, granularity_) : db::StampMatch::changed;
    if (match == db::StampMatch::same) {
      // Unchanged: only a row that is missing or whose location changed is written, so that a
      // rescan of an unchanged folder writes nothing.
      if (stored->state == "missing" || !stored->same_location(f)) {
        const auto touched = db::touch_location(*conn_, f);
        if (touched > 0) note_changed(f.path);
        wrote(static_cast<std::size_t>(touched));
      }
      return;
    }
    if (match == db::StampMatch::changed && is_settling(now_, f.stamp.mtime, folder_.settle_seconds)) {
      ++report_.settling;
      return;
    }
    if (!stored) {
      pending_seen_.push_back({});
    } else {
      pending_seen_.push_back({match == db::StampMatch::unsure ? Seen::unsure : Seen::changed, stored->stamp,
                               stored->state == "missing" || !stored->same_location(f)});
    }
    pending_paths_.push_back(std::move(c.path));
    pending_.push_back(std::move(f));
  }

  // Hands the waiting files to the readers, and writes the chunk handed over before (its tags were
  // read meanwhile, while the walk went on): reading and writing overlap.
  void flush() {
    if (pending_.empty()) return;
    if (options_.before_reads) options_.before_reads(pending_paths_);
    auto chunk = readers_.submit(std::move(pending_paths_));
    auto files = std::move(pending_);
    auto seen = std::move(pending_seen_);
    pending_paths_.clear();
    pending_.clear();
    pending_seen_.clear();
    write_in_flight();
    in_flight_ = std::move(chunk);
    in_flight_files_ = std::move(files);
    in_flight_seen_ = std::move(seen);
  }

  // Waits for the chunk in flight and writes its rows in walk order, in one transaction (a commit a
  // row would cost a disk flush a file).
  void write_in_flight() {
    if (!in_flight_) return;
    const auto chunk = std::move(in_flight_);
    auto files = std::move(in_flight_files_);
    const auto seen = std::move(in_flight_seen_);
    in_flight_.reset();
    in_flight_files_.clear();
    in_flight_seen_.clear();
    readers_.wait(*chunk);
    if (options_.before_writes) options_.before_writes(chunk->paths);
    const auto& results = chunk->results;
    const bool library = folder_.role == config::Role::library;
    db::Transaction tx(*conn_);
    std::size_t written = 0;  // rows: a file left to the writer, or gone without a row, writes none
    try {
      consider_pausing_indexes(static_cast<std::size_t>(
          std::count_if(seen.begin(), seen.end(), [](const Lookup& l) { return l.seen == Seen::new_file; })));
      db::ScannedUpsert upsert(*conn_);
      static const std::string writers_sql = fmt::format(
          "SELECT {}, state = 'ok', EXISTS (SELECT 1 FROM tag_writes w WHERE w.track_id = t.id "
          "AND w.written_at IS NULL AND w.error IS NULL), t.id, "
          "EXISTS (SELECT 1 FROM owed_tag_writes o WHERE o.track_id = t.id) FROM tracks t WHERE path = ?1",
          db::stamp_columns);
      auto writers = conn_->prepare(writers_sql);
      // A file that went after the listing (moved or deleted meanwhile, before or after its read)
      // makes no row: a row it had goes missing. Looked at under the write lock, so that whatever
      // moves it from now on finds the row this scan writes (a move records itself under the lock
      // after the file has moved).
      detail::GoneLook look;
      for (std::size_t i = 0; i < files.size(); ++i) {
        db::ScannedFile& f = files[i];
        if (look.is_gone(chunk->paths[i])) {
          const auto marked = detail::record_gone(*conn_, f.path);
          report_.missing += static_cast<std::uint32_t>(marked);
          if (marked > 0) note_changed(f.path);
          written += static_cast<std::size_t>(marked);
          continue;
        }
        // Only a file that had a row can be the writer's: it never makes one.
        const WriterLook writer = seen[i].seen == Seen::new_file ? WriterLook{} : look_for_writer(writers, f, seen[i].stored);
        if (writer.left) continue;
        const auto* t = std::get_if<tags::FileTags>(&results[i]);
        if (t != nullptr) {
          detail::apply_tags(f, *t, taxonomy_, library);
        } else {
          detail::apply_unreadable(f, chunk->paths[i]);
        }
        // Read again and found as its row says (a chmod, a copy that kept the times, a rename of
        // another link of the file, a stamp that couldn't vouch for it): only the stamp changes,
        // which is no news unless the row's place or state changed with it. A write owed for the
        // track is asked for at once, as for any file of an owed track read anew.
        if (seen[i].seen != Seen::new_file) {
          const auto refreshed = upsert.refresh(f, now_);
          if (refreshed != db::Refreshed::no) {
            if (refreshed == db::Refreshed::row || seen[i].moved) note_changed(f.path);
            if (writer.owed) report_.owed_unchanged.push_back(*writer.owed);
            ++report_.unchanged;
            ++written;
            continue;
          }
        }
        if (t == nullptr) {
          log::warn(component, "unreadable audio file", {{"path", f.path}, {"error", std::get<std::string>(results[i])}});
          ++report_.unreadable;
        }
        upsert.run(f, now_);
        ++written;
        if (seen[i].seen == Seen::new_file) ++inserted_;
        ++report_.probed;
        note_changed(f.path);
      }
    } catch (...) {
      // Rows written before the failure are kept.
      try {
        tx.commit();
      } catch (...) {
      }
      throw;
    }
    tx.commit();
    wrote(written);
  }

  // After a commit of `rows` rows: the scan's own checkpoint when enough rows went into the log
  // since the last one (none while the indexes are paused: the scan's end builds them).
  void wrote(std::size_t rows) {
    rows_since_checkpoint_ += rows;
    if (rows_since_checkpoint_ >= rows_per_checkpoint && !pause_) {
      rows_since_checkpoint_ = 0;
      db::checkpoint_now(*conn_);
    }
  }

  // What the row of a file read again says of the tag writer.
  struct WriterLook {
    bool left = false;                // the row is the writer's to write
    std::optional<std::string> owed;  // the track's id, when it is 'ok' and a tag write is owed for it
  };

  // A file the tag writer is writing, or has written since the walk looked it up: the writer
  // records it as it left it, so its row is the writer's to write and it is no news. (A write that
  // fails records its failure and leaves the row's stamp as it was: the next scan reads the file.)
  WriterLook look_for_writer(db::Statement& st, const db::ScannedFile& f, const db::FileStamp& looked_up) const {
    st.reset();
    st.bind(1, f.path);
    if (!st.step()) return {};
    const auto& r = st.row();
    WriterLook out;
    const bool ok = r.get<std::optional<std::int64_t>>(5).value_or(0) != 0;
    if (ok && r.get<std::int64_t>(8) != 0) out.owed = r.get<std::string>(7);
    if (r.get<std::int64_t>(6) != 0) {
      out.left = true;
      return out;
    }
    const auto recorded = db::stamp_from(r, 0);
    if (!recorded || !ok) return out;
    const auto match = db::compare(*recorded, f.stamp, granularity_);
    // The file the writer recorded since the lookup (by a stamp that may not vouch for it: a write
    // just made).
    out.left = match == db::StampMatch::same || (match == db::StampMatch::unsure && *recorded != looked_up);
    return out;
  }

  // The report names the rows the scan changed, up to its limit.
  void note_changed(const std::string& path) {
    if (report_.changed_unnamed) return;
    if (report_.changed.size() >= max_named_changes) {
      report_.changed.clear();
      report_.changed.shrink_to_fit();
      report_.changed_unnamed = true;
      return;
    }
    report_.changed.push_back(path);
  }

  // A first scan of a large folder writes its rows with the secondary indexes dropped, and builds
  // them once at the end. Decided once, when the new rows reach the minimum worth a pause (rows
  // written again, however many, are no reason: the table is as large as it was).
  void consider_pausing_indexes(std::size_t new_files) {
    if (pause_decided_) return;
    const std::size_t incoming = inserted_ + new_files;
    if (incoming < db::index_pause_minimum) return;
    pause_decided_ = true;
    const std::int64_t before = db::track_count(*conn_) - static_cast<std::int64_t>(inserted_);
    if (!db::worth_pausing_indexes(before, incoming)) return;
    log::info(component, "many new files: the track indexes are built once the scan has written them",
              {{"folder", folder_.name}});
    pause_.emplace(*conn_);
  }

  db::Connection* conn_ = nullptr;  // the connection of the current step
  const config::Config& config_;
  const taxonomy::Taxonomy* taxonomy_;
  const config::Folder& folder_;
  const ScanOptions options_;
  const std::int64_t now_;
  const std::int64_t granularity_;  // of the folder's file system's mtimes
  ScanReport report_;
  std::vector<std::string> seen_;
  std::vector<Candidate> walked_;        // settled files the walk has not handed over yet
  std::mutex feed_mutex_;
  std::condition_variable feed_changed_;
  std::vector<Candidate> feed_;          // handed over by the walk, not yet taken by a step
  bool walk_done_ = false;               // under feed_mutex_, as are feed_ and walk_error_
  std::exception_ptr walk_error_;
  std::atomic<bool> stopping_{false};
  std::vector<Candidate> candidates_;     // walked files taken by the steps, in walk order
  std::size_t next_ = 0;                 // the first candidate not looked up yet
  std::vector<db::ScannedFile> pending_;  // files whose tags are to be read
  std::vector<Lookup> pending_seen_;      // how each stood against its row
  std::vector<fs::path> pending_paths_;
  std::shared_ptr<detail::Chunk> in_flight_;  // handed to the readers, not yet written
  std::vector<db::ScannedFile> in_flight_files_;
  std::vector<Lookup> in_flight_seen_;
  std::uint32_t bad_names_ = 0;
  std::size_t rows_since_checkpoint_ = 0;
  std::size_t inserted_ = 0;  // rows of files new to the database written so far
  bool pause_decided_ = false;
  std::optional<db::TrackIndexPause> pause_;  // builds the indexes again if the scan fails
  detail::KnownRows known_;
  detail::ReaderPool readers_;  // its threads stop before the chunks they read go
  std::thread walker_;          // joined first, by the destructor
};

}  // namespace

struct FolderScanner::Impl : FolderScan {
  using FolderScan::FolderScan;
};

FolderScanner::FolderScanner(const config::Config& config, const taxonomy::Taxonomy* taxonomy,
                             const config::Folder& folder, std::chrono::system_clock::time_point now,
                             ScanOptions options)
    : impl_(std::make_unique<Impl>(config, taxonomy, folder, unix_seconds(now), std::move(options))) {}
FolderScanner::~FolderScanner() = default;
FolderScanner::FolderScanner(FolderScanner&&) noexcept = default;
FolderScanner& FolderScanner::operator=(FolderScanner&&) noexcept = default;

void FolderScanner::walk() { impl_->walk_folder(); }
bool FolderScanner::step(db::Connection& conn) { return impl_->step(conn); }
const ScanReport& FolderScanner::report() const { return impl_->report(); }

ScanReport scan_folder(db::Connection& conn, const config::Config& config, const taxonomy::Taxonomy* taxonomy,
                       const config::Folder& folder, std::chrono::system_clock::time_point now,
                       ScanOptions options) {
  // The walk overlaps the steps here: nobody else waits for this connection between them.
  FolderScan scan(config, taxonomy, folder, unix_seconds(now), std::move(options));
  scan.start_walk();
  while (!scan.step(conn)) {
  }
  return scan.report();
}

}  // namespace morvel_core::scanner
