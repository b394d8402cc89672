// Copy with verification, and move by rename or by verified copy.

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

bool copy_and_verify(Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to, bool copy) {
  TempFile temp(temp_path_for(to), from);

  Digest read;
  if (const auto ec = fs.copy(from, temp.path(), read)) {
    throw TransferError::system("copying to " + detail::shown(to), ec);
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

  if (!copy) {
    // Only now, with the copy verified and durable, does the original go.
    if (const auto ec = fs.remove_file(from)) {
      log::warn(component, "copied, but couldn't remove the original",
                {{"path", detail::shown(from)}, {"error", system_error_text(ec)}});
    }
  }
  return true;
}

}  // namespace

bool transfer(Fs& fs, const std::filesystem::path& from, const std::filesystem::path& to, bool copy) {
  if (detail::unusable(from) || detail::unusable(to)) {
    throw TransferError::system(copy ? "copying to " + detail::shown(to) : "moving " + detail::shown(from),
                                detail::unusable_path());
  }
  if (present(to)) throw TransferError::exists(to);
  if (!copy) {
    const auto ec = fs.rename(from, to);
    if (!ec) return false;
    if (ec == std::errc::file_exists) throw TransferError::exists(to);
    if (ec != std::errc::cross_device_link) throw TransferError::system("moving " + detail::shown(from), ec);
  }
  return copy_and_verify(fs, from, to, copy);
}

}  // namespace morvel_core::transfer
