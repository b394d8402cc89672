// The freedesktop.org Trash: a .trashinfo record reserved with O_EXCL, then one rename of the
// entry into the trash's "files" folder under the same name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "morvel_core/config.hpp"
#include "morvel_core/file_calls.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/transfer.hpp"
#include "morvel_core/trash.hpp"
#include "trash/names.hpp"
#include "trash/rename.hpp"

namespace morvel_core::trash {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

std::string shown(const fs::path& p) { return text::path_text(p); }

[[noreturn]] void fail(std::string_view what, const fs::path& p, std::error_code ec) {
  throw TrashError(fmt::format("{} {}: {}", what, shown(p), transfer::system_error_text(ec)));
}

[[noreturn]] void fail_move(const fs::path& p, std::error_code ec) {
  throw TrashError(fmt::format("can't move {} to the trash: {}", shown(p), transfer::system_error_text(ec)));
}

// A folder of the trash: created (0700) when absent; it must then be a real folder, not a link.
void ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("can't create the trash folder", dir, last_error());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) fail("can't use the trash folder", dir, last_error());
  if (!S_ISDIR(st.st_mode)) fail("can't use the trash folder", dir, std::make_error_code(std::errc::not_a_directory));
}

void ensure_trash(const fs::path& trash) {
  ensure_private_dir(trash);
  ensure_private_dir(trash / "files");
  ensure_private_dir(trash / "info");
}

// The device of a path, or of its nearest ancestor that exists.
dev_t device_of_nearest(fs::path p) {
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    const auto parent = p.parent_path();
    if (parent == p || parent.empty()) return 0;
    p = parent;
  }
}

// The top folder of the mount that holds `dir` (a canonical folder path): the highest ancestor on
// the same device.
fs::path mount_top(fs::path dir, dev_t dev) {
  for (;;) {
    const auto parent = dir.parent_path();
    if (parent == dir || parent.empty()) return dir;
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) return dir;
    dir = parent;
  }
}

// The trash of the volume whose top folder is `top`: "$top/.Trash/$uid" when an administrator made
// "$top/.Trash" a sticky folder (not a link), else "$top/.Trash-$uid", which must be ours.
fs::path volume_trash(const fs::path& top, unsigned uid) {
  const auto shared = top / ".Trash";
  struct stat st {};
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
    const auto mine = shared / std::to_string(uid);
    struct stat m {};
    if ((::mkdir(mine.c_str(), 0700) == 0 || errno == EEXIST) && ::lstat(mine.c_str(), &m) == 0 &&
        S_ISDIR(m.st_mode) && m.st_uid == uid)
      return mine;
  }
  const auto own = top / fmt::format(".Trash-{}", uid);
  ensure_private_dir(own);
  struct stat o {};
  if (::lstat(own.c_str(), &o) != 0) fail("can't use the trash folder", own, last_error());
  if (o.st_uid != uid) fail("can't use the trash folder", own, std::make_error_code(std::errc::permission_denied));
  return own;
}

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(buf, n);
}

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = file_calls::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Flushes a folder's entries to the disk.
std::error_code sync_folder(const fs::path& dir) { return transfer::RealFs().sync_dir(dir); }

// Renames without ever replacing an entry at `to`; a file (or link) falls back to link and unlink
// where the file system has no such rename.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  const auto ec = detail::rename_exclusive(from, to);
  if (!ec || !detail::no_replace_unsupported(ec)) return ec;
  struct stat st {};
  if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ec;
  return transfer::link_rename(from, to);
}

// The most names tried in one trash before giving up.
constexpr unsigned max_attempts = 10000;

}  // namespace

FreedesktopTrash::FreedesktopTrash(std::filesystem::path home_trash, unsigned uid)
    : home_trash_(std::move(home_trash)), uid_(uid) {}

std::filesystem::path FreedesktopTrash::put(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos)
    fail_move(path, std::make_error_code(std::errc::invalid_argument));
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..")
    fail_move(path, std::make_error_code(std::errc::invalid_argument));
  std::error_code ec;
  const auto dir = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  if (ec) fail("can't find", path, ec);
  const auto entry = dir / name;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) fail("can't find", path, last_error());

  // The home trash takes what lies on its own device; everything else goes to its volume's trash,
  // so that the rename never has to cross devices.
  fs::path trash;
  std::string info_path;
  if (st.st_dev == device_of_nearest(home_trash_)) {
    std::error_code mk;
    fs::create_directories(home_trash_.parent_path(), mk);
    if (mk) fail("can't create the trash folder", home_trash_.parent_path(), mk);
    ensure_trash(home_trash_);
    trash = home_trash_;
    info_path = entry.native();
  } else {
    const auto top = mount_top(dir, st.st_dev);
    trash = volume_trash(top, uid_);
    ensure_trash(trash);
    info_path = entry.lexically_relative(top).native();
  }
  const std::string record = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", encode_trash_path(info_path),
                                         deletion_date());

  for (unsigned n = 1; n <= max_attempts; ++n) {
    const std::string candidate = detail::trash_name(name.native(), n);
    const auto info = trash / "info" / (candidate + ".trashinfo");
    const int fd = file_calls::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // the name is taken (or reserved by another trasher)
      fail("can't write the trash record", info, last_error());
    }
    auto werr = write_all(fd, record);
    if (!werr && file_calls::fsync(fd) != 0) werr = last_error();
    if (file_calls::close(fd) != 0 && !werr && errno != EINTR) werr = last_error();
    // The record is on the disk before the entry moves, so that a trashed file always has one.
    if (!werr) werr = sync_folder(info.parent_path());
    if (werr) {
      file_calls::unlink(info.c_str());
      fail("can't write the trash record", info, werr);
    }
    const auto target = trash / "files" / candidate;
    const auto rerr = rename_no_replace(entry, target);
    if (!rerr) {
      // Both folders the rename changed are flushed before the move counts as done.
      auto serr = sync_folder(target.parent_path());
      if (!serr) serr = sync_folder(dir);
      if (!serr) return target;
      if (!rename_no_replace(target, entry)) file_calls::unlink(info.c_str());
      fail_move(path, serr);
    }
    file_calls::unlink(info.c_str());
    if (rerr == std::errc::file_exists) continue;  // a file without a record holds the name
    fail_move(path, rerr);
  }
  fail_move(path, std::make_error_code(std::errc::file_exists));
}

std::filesystem::path home_trash_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "Trash";
  return config::home_dir() / ".local" / "share" / "Trash";
}

std::unique_ptr<Trash> platform_trash() {
  return std::make_unique<FreedesktopTrash>(home_trash_dir(), static_cast<unsigned>(::getuid()));
}

std::string encode_trash_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace morvel_core::trash
