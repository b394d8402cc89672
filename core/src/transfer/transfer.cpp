// Copy with verification, and move by rename or by verified copy.

#include <cstdint>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "morvel_core/log.hpp"
#include "morvel_core/transfer.hpp"
#include "transfer/fd.hpp"

namespace morvel_core::transfer {
namespace {

constexpr std::string_view component = "morvel_core::transfer";

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

// The file a path names; `follow` resolves a final symbolic link.
std::optional<FileId> file_id(const std::filesystem::path& p, bool follow = false) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// "Exists" means the metadata can be read: a dangling symbolic link counts too.
bool present(const std::filesystem::path& p) { return file_id(p).has_value(); }

// What a source file was when it was copied: a copy is placed, and a move deletes its original,
// only while the source is still that file, unchanged (a re-download finishing in its place is
// another file; the same one rewritten has a new change time even when its size and modification
// time were put back, as taggers that "preserve timestamps" do).
struct Version {
  dev_t dev;
  ino_t ino;
  off_t size;
  std::int64_t mtime_sec;
  long mtime_nsec;
  std::int64_t ctime_sec;
  long ctime_nsec;
  bool operator==(const Version&) const = default;
};

std::optional<Version> version_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
#if defined(__APPLE__)
  const auto& mtime = st.st_mtimespec;
  const auto& ctime = st.st_ctimespec;
#else
  const auto& mtime = st.st_mtim;
  const auto& ctime = st.st_ctim;
#endif
  return Version{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(mtime.tv_sec), mtime.tv_nsec,
                 static_cast<std::int64_t>(ctime.tv_sec), ctime.tv_nsec};
}

// Flushes the folder a moved file left; a failure leaves the move done and is only logged.
void sync_source_folder(Fs& fs, const std::filesystem::path& from) {
  if (const auto ec = fs.sync_dir(from.parent_path())) {
    log::warn(component, "moved, but couldn't flush the folder it came from",
              {{"path", detail::shown(from)}, {"error", system_error_text(ec)}});
  }
}

// Deletes the temporary copy when the transfer leaves early. Goes to the system directly: the
// cleanup must not depend on the file operations that may just have failed. A file by that name
// that is the original itself (a source that happens to carry the temporary name) is never deleted.
class TempFile {
 public:
  TempFile(std::filesystem::path path, const std::filesystem::path& source)
      : path_(std::move(path)), source_(file_id(source, true)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (armed_ && !(source_ && file_id(path_) == source_)) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void placed() { armed_ = false; }

 private:
  std::filesystem::path path_;
  std::optional<FileId> source_;
  bool armed_ = true;
};

[[noreturn]] void fail_placing(const std::filesystem::path& to, const std::error_code& ec) {
  if (ec == std::errc::file_exists) throw TransferError::exists(to);
  throw TransferError::system("putting the copy in place", ec);
}

// The file opens for reading.
bool readable(const std::filesystem::path& path) {
  std::error_code ec;
  const detail::Fd fd = detail::open_regular(path, ec);
  return !ec;
}

Transferred copy_and_verify(Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to, bool copy) {
  TempFile temp(temp_path_for(to), from);

  // Taken before the copy opens the source: a file replaced or rewritten after this is never
  // deleted for it, nor its copy placed.
  const std::optional<Version> source = version_of(from);
  Digest read;
  if (const auto ec = fs.copy(from, temp.path(), read)) {
    // The file that can't be read is named, not the destination it was to go to.
    throw TransferError::system(readable(from) ? "copying to " + detail::shown(to) : "reading " + detail::shown(from),
                                ec);
  }
  // A copy rests on the digest taken while copying. A move reads the original once more: it is
  // about to be deleted, so it must still be exactly what was copied.
  Digest original = read;
  if (!copy) {
    if (const auto ec = fs.hash(from, original)) throw TransferError::system("reading the original", ec);
  }
  Digest copied;
  if (const auto ec = fs.hash(temp.path(), copied)) throw TransferError::system("reading the copy", ec);
  if (original != copied || read != copied) throw TransferError::copy_mismatch(original.bytes, copied.bytes);
  // A copy read the source once: rewritten in place meanwhile, it may be half old, half new.
  if (copy && (!source || version_of(from) != source)) throw TransferError::changed(from);

  if (present(to)) throw TransferError::exists(to);
  const auto ours = file_id(temp.path());
  // The rename never replaces: a file that took the name since the check above stays as it is.
  if (const auto ec = fs.rename(temp.path(), to)) fail_placing(to, ec);
  temp.placed();

  if (const auto ec = fs.sync_dir(to.parent_path())) {
    // Not durable: take our copy back out so that a failure leaves the destination as it was.
    if (ours && file_id(to) == ours) ::unlink(to.c_str());
    throw TransferError::system("putting the copy in place", ec);
  }

  if (copy) return {Outcome::copied, true, {}};
  // Only now, with the copy verified and durable, does the original go, and only while the path
  // still names the file that was copied, as it was.
  if (!source || version_of(from) != source) {
    log::warn(component, "copied, but the original changed since it was copied; it stays where it is",
              {{"path", detail::shown(from)}});
    return {Outcome::source_kept, true, "it changed since it was copied"};
  }
  if (const auto ec = fs.remove_file(from)) {
    log::warn(component, "copied, but couldn't remove the original",
              {{"path", detail::shown(from)}, {"error", system_error_text(ec)}});
    return {Outcome::source_kept, true, system_error_text(ec)};
  }
  sync_source_folder(fs, from);
  return {Outcome::moved, true, {}};
}

}  // namespace

Transferred transfer(Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to, bool copy) {
  if (detail::unusable(from) || detail::unusable(to)) {
    throw TransferError::system(copy ? "copying to " + detail::shown(to) : "moving " + detail::shown(from),
                                detail::unusable_path());
  }
  if (struct stat st {}; ::stat(from.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A FIFO or a device in a file's place would block the copy, or copy nothing and call it done.
    throw TransferError::system(detail::shown(from) + " is not a regular file",
                                std::make_error_code(std::errc::invalid_argument));
  }
  if (present(to)) throw TransferError::exists(to);
  if (!copy) {
    const auto ec = fs.rename(from, to);
    if (!ec) {
      // The move is reported (and recorded by the caller) only once both folders hold it durably.
      if (const auto sync = fs.sync_dir(to.parent_path())) {
        // Not durable: put the file back where it was, so that a failure leaves things as they were.
        if (fs.rename(to, from)) {
          log::warn(component, "couldn't flush the moved file's folder nor move it back",
                    {{"path", detail::shown(to)}, {"error", system_error_text(sync)}});
        }
        throw TransferError::system("moving " + detail::shown(from), sync);
      }
      sync_source_folder(fs, from);
      return {Outcome::moved, false, {}};
    }
    if (ec == std::errc::file_exists) throw TransferError::exists(to);
    if (ec != std::errc::cross_device_link) throw TransferError::system("moving " + detail::shown(from), ec);
  }
  return copy_and_verify(fs, from, to, copy);
}

}  // namespace morvel_core::transfer
