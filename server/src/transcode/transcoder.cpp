#include "transcode/transcoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "async/blocking.hpp"
#include "async/timers.hpp"
#include "cache_name/cache_name.hpp"
#include "http/file_response.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/os_error.hpp"
#include "morvel_core/peaks.hpp"
#include "morvel_core/text.hpp"
#include "transcode/cache_files.hpp"
#include "transcode/child.hpp"
#include "transcode/progress.hpp"

namespace morvel::transcode {
namespace {

namespace fs = std::filesystem;
using morvel_core::config::Codec;
constexpr std::string_view k_component = "morvel::transcode";

[[noreturn]] void os_failure(int err) { throw TranscodeError(morvel_core::os_error_text(err)); }

// Opens an existing cache file for reading when it is a regular file; -1 otherwise (missing,
// a folder, a FIFO: all misses). O_NONBLOCK keeps a FIFO from holding the open.
int open_cached(const fs::path& path) {
  morvel_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();
}

// The finished ".part" gets its whole size recorded and is flushed before it takes the cache
// name, and the name change after it: a crash can then leave a ".part" but never a short file
// under a cache name, and a file cut short later no longer matches its record.
void flush_and_rename(const fs::path& part, const fs::path& out) {
  morvel_core::UniqueFd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) os_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    throw TranscodeError("ffmpeg failed: it wrote no audio");
  }
  if (const int err = record_whole(fd.get()); err != 0) {
    morvel_core::log::warn(k_component, "can't record the conversion's size: it will be converted again next time",
                           {{"path", morvel_core::text::path_text(out)}, {"error", morvel_core::os_error_text(err)}});
  }
  const int sync_result = ::fsync(fd.get());
  const int sync_errno = errno;
  fd.reset();
  if (sync_result != 0) os_failure(sync_errno);
  if (::rename(part.c_str(), out.c_str()) != 0) os_failure(errno);
  if (const morvel_core::UniqueFd dir(::open(out.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    (void)::fsync(dir.get());
  }
}

// Removes the ".part" of a conversion that did not finish, unless it was renamed.
class PartFile {
 public:
  explicit PartFile(fs::path p) : path_(std::move(p)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!armed_) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool armed_ = false;
};

std::string error_message(const ChildResult& r) {
  std::string text(morvel_core::text::trim(morvel_core::text::lossy_utf8(r.error_output)));
  if (text.empty() && r.signal != 0) text = "ended by signal " + std::to_string(r.signal);
  if (text.empty()) text = "exit status " + std::to_string(r.exit_code);
  return "ffmpeg failed: " + text;
}

}  // namespace

// An output lock taken from the map; the map entry goes when its last lease does.
class Transcoder::LockLease {
 public:
  LockLease(const Transcoder& t, fs::path output, std::shared_ptr<OutputLock> lock)
      : t_(&t), output_(std::move(output)), lock_(std::move(lock)) {}
  LockLease(LockLease&& o) noexcept
      : t_(std::exchange(o.t_, nullptr)), output_(std::move(o.output_)), lock_(std::move(o.lock_)) {}
  LockLease& operator=(LockLease&&) = delete;
  ~LockLease() {
    if (t_ == nullptr) return;
    std::lock_guard guard(t_->locks_mutex_);
    if (--lock_->users == 0) t_->locks_.erase(output_);
  }
  async::Semaphore& mutex() { return lock_->mutex; }

 private:
  const Transcoder* t_;
  fs::path output_;
  std::shared_ptr<OutputLock> lock_;
};

std::vector<std::string> ffmpeg_arguments(const morvel_core::config::StreamConfig& settings, const fs::path& source,
                                          const fs::path& part) {
  std::vector<std::string> args{"-nostdin", "-v", "error", "-y", "-i", source.native(), "-map", "0:a:0", "-vn",
                                "-map_metadata", "-1"};
  const std::string bitrate = std::to_string(settings.transcode_bitrate_kbps) + "k";
  if (settings.transcode_codec == Codec::mp3) {
    args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", bitrate, "-f", "mp3"});
  } else {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", bitrate, "-movflags", "+faststart", "-f", "mp4"});
  }
  args.push_back(part.native());
  return args;
}

Transcoder::Transcoder(morvel_core::config::StreamConfig settings, std::optional<std::filesystem::path> ffmpeg)
    : settings_(std::move(settings)), ffmpeg_(std::move(ffmpeg)) {}

bool Transcoder::handles(std::string_view format) const {
  if (!ffmpeg_) return false;
  for (const auto& e : settings_.transcode_extensions) {
    if (e == format) return true;
  }
  return false;
}

std::string Transcoder::content_type() const {
  return settings_.transcode_codec == Codec::mp3 ? "audio/mpeg" : "audio/mp4";
}

fs::path Transcoder::output_for(const fs::path& source) const {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category());
  const bool mp3 = settings_.transcode_codec == Codec::mp3;
  return settings_.cache_dir /
         (cache_name::transcode_name(source, http::file_etag(st), mp3, settings_.transcode_bitrate_kbps) +
          (mp3 ? ".mp3" : ".m4a"));
}

Transcoder::LockLease Transcoder::lease(const fs::path& output) const {
  std::lock_guard guard(locks_mutex_);
  auto& slot = locks_[output];
  if (!slot) slot = std::make_shared<OutputLock>();
  ++slot->users;
  return LockLease(*this, output, slot);
}

std::size_t Transcoder::lock_count() const {
  std::lock_guard guard(locks_mutex_);
  return locks_.size();
}

boost::asio::awaitable<Converted> Transcoder::get(std::shared_ptr<const Transcoder> self, fs::path source) {
  if (!self->ffmpeg_) throw TranscodeError("ffmpeg isn't installed");
  const fs::path output = co_await async::blocking([&] {
    try {
      return self->output_for(source);
    } catch (const std::system_error& e) {
      throw TranscodeError(morvel_core::os_error_text(e.code()));
    }
  });

  LockLease lease = self->lease(output);
  const async::Semaphore::Permit held = co_await lease.mutex().acquire();

  // A hit: the file is opened (and its use time set) while the lock is held. A file whose size
  // is not the one its conversion recorded is a miss: the conversion replaces it.
  morvel_core::UniqueFd cached = co_await async::blocking([&] {
    morvel_core::UniqueFd fd(open_cached(output));
    if (fd && !is_whole(fd.get())) fd.reset();
    if (fd) (void)::futimens(fd.get(), nullptr);
    return fd;
  });
  if (cached) co_return Converted{output, std::move(cached)};

  const async::Semaphore::Permit permit = co_await self->permits_.acquire();
  fs::path part = output;
  part.replace_extension(".part");
  co_await async::blocking([&] {
    std::error_code ec;
    fs::create_directories(self->settings_.cache_dir, ec);
    if (ec) throw TranscodeError(morvel_core::os_error_text(ec));
    // ffmpeg finds its input by content: only plain audio containers are handed to it.
    try {
      morvel_core::peaks::check_audio_container(source);
    } catch (const morvel_core::peaks::PeaksError& e) {
      throw TranscodeError(std::string("ffmpeg failed: not a plain audio file (") + e.what() + ")");
    }
  });

  PartFile part_file(part);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> args{"ffmpeg"};
  for (auto& a : ffmpeg_arguments(self->settings_, source, part)) args.push_back(std::move(a));
  part_file.arm();
  std::optional<async::Process> child;
  try {
    child.emplace(co_await start_child(*self->ffmpeg_, std::move(args)));
  } catch (const SpawnError& e) {
    std::throw_with_nested(TranscodeError("couldn't run ffmpeg"));
  }
  // However long a converter takes, it runs while it writes or computes; one that has stopped both
  // is killed and reaped as `child` goes (before part_file, which then removes its ".part").
  const std::optional<ChildResult> result =
      (co_await async::first_of(finish_child(*child), until_stalled(part, child->pid(), k_stall_limit))).first;
  if (!result) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(k_stall_limit).count();
    morvel_core::log::warn(k_component, "conversion stopped making progress and was ended",
                           {{"src", morvel_core::text::path_text(source)}, {"stalled_s", static_cast<std::int64_t>(seconds)}});
    throw TranscodeError("ffmpeg failed: it wrote nothing and used no processor time for " + std::to_string(seconds) +
                         " s");
  }
  if (!result->success) throw TranscodeError(error_message(*result));

  morvel_core::UniqueFd fd = co_await async::blocking([&] {
    flush_and_rename(part, output);
    part_file.disarm();
    morvel_core::UniqueFd opened(open_cached(output));
    if (!opened) os_failure(errno != 0 ? errno : ENOENT);
    return opened;
  });
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  morvel_core::log::info(k_component, "converted for streaming",
                         {{"src", morvel_core::text::path_text(source)}, {"ms", static_cast<std::int64_t>(ms)}});
  co_await async::blocking([&] { self->evict(output); });
  co_return Converted{output, std::move(fd)};
}

}  // namespace morvel::transcode
