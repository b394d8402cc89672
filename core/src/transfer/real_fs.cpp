// The real file system behind transfers.

#include <blake3.h>

#include <cstdio>
#include <vector>

#include <sys/stat.h>

#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/transfer.hpp"
#include "transfer/fd.hpp"

namespace morvel_core::transfer {
namespace {

constexpr std::string_view k_component = "morvel_core::transfer";

using detail::last_error;

// The copy buffer: large enough that BLAKE3 hashes many chunks at once with its SIMD kernels.
constexpr std::size_t copy_buffer_bytes = 1024 * 1024;
// How much written data may wait before its write-out to the device is started.
[[maybe_unused]] constexpr std::uint64_t writeback_bytes = 8 * 1024 * 1024;

const struct timespec& mtime_of(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

const struct timespec& ctime_of(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

bool same_time(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The change time catches a rewrite in place whose writer put the size and modification time back.
bool changed_while_read(const struct stat& before, const struct stat& after, std::uint64_t bytes_read) {
  return before.st_size != after.st_size || static_cast<std::uint64_t>(after.st_size) != bytes_read ||
         !same_time(mtime_of(before), mtime_of(after)) || !same_time(ctime_of(before), ctime_of(after));
}

bool no_replace_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (detail::unusable(from) || detail::unusable(to)) return detail::unusable_path();
  if (file_calls::rename_no_replace(from.c_str(), to.c_str()) == 0) return {};
  if (!no_replace_unsupported(errno)) return last_error();
  return link_rename(from, to);
}

}  // namespace

std::error_code link_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (detail::unusable(from) || detail::unusable(to)) return detail::unusable_path();
  if (file_calls::link(from.c_str(), to.c_str()) != 0) return last_error();
  if (file_calls::unlink(from.c_str()) != 0) {
    const auto ec = last_error();
    file_calls::unlink(to.c_str());  // the second name of the same file: taking it back loses nothing
    return ec;
  }
  return {};
}

std::error_code RealFs::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace(from, to);
}

std::error_code RealFs::copy(const std::filesystem::path& from, const std::filesystem::path& to, Digest& read) {
  std::error_code ec;
  const detail::Fd in = detail::open_regular(from, ec);
  if (ec) return ec;
  struct stat source_stat {};
  const bool have_stat = ::fstat(in.get(), &source_stat) == 0;
  detail::Fd out = detail::open_file(to, O_WRONLY | O_CREAT | O_EXCL, ec, 0666);
  if (ec) return ec;
#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<unsigned char> buf(copy_buffer_bytes);
  std::uint64_t total = 0;
  [[maybe_unused]] std::uint64_t flushed_from = 0;
  for (;;) {
    const ssize_t n = detail::read_some(in.get(), buf.data(), buf.size());
    if (n < 0) return last_error();
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    blake3_hasher_update(&hasher, buf.data(), size);
    if (auto err = detail::write_all(out.get(), buf.data(), size)) return err;
    total += size;
#if defined(__linux__)
    // Start the device writes while the copy goes on, so that the final flush has little left.
    if (total - flushed_from >= writeback_bytes) {
      ::sync_file_range(out.get(), static_cast<off_t>(flushed_from), static_cast<off_t>(total - flushed_from),
                        SYNC_FILE_RANGE_WRITE);
      flushed_from = total;
    }
#endif
  }
  read.bytes = total;
  blake3_hasher_finalize(&hasher, read.blake3.data(), read.blake3.size());
#if defined(POSIX_FADV_DONTNEED)
  // Batches of copies would otherwise fill memory with originals that are not read again soon
  // (a move does read its original again, and then it should come from the device).
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_DONTNEED);
#endif
  struct stat after {};
  if (have_stat && ::fstat(in.get(), &after) == 0 && changed_while_read(source_stat, after, total)) {
    // What was read is no version of the original (it is still being written): say so through
    // a digest that no copy matches.
    read.bytes = static_cast<std::uint64_t>(after.st_size);
    read.blake3 = {};
  }

  if (have_stat) {
    // Access time untouched, modification time from the source. A failure fails no copy: the
    // copy keeps the time of its writing, and whoever records its stamp takes it from the copy.
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime_of(source_stat)};
    if (::futimens(out.get(), times) != 0) {
      log::warn(k_component, "couldn't give a copy its original's modification time",
                {{"file", text::path_text(to)}, {"error", system_error_text(last_error())}});
    }
  }
  if (auto err = detail::sync_fd(out.get())) return err;
#if defined(POSIX_FADV_DONTNEED)
  // The flushed pages are clean now; dropping them makes the read-back come from the device,
  // not from the memory the bytes were written from.
  ::posix_fadvise(out.get(), 0, 0, POSIX_FADV_DONTNEED);
#endif
  return out.close();
}

std::error_code RealFs::remove_file(const std::filesystem::path& path) {
  if (detail::unusable(path)) return detail::unusable_path();
  if (file_calls::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code RealFs::sync_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  const detail::Fd fd = detail::open_file(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY, ec);
  if (ec) return ec;
  ec = detail::sync_fd(fd.get());
  // Some file systems cannot flush a folder; their entries are as durable as they get.
  if (ec == std::errc::invalid_argument || ec == std::errc::not_supported) return {};
  return ec;
}

std::error_code RealFs::hash(const std::filesystem::path& path, Digest& out) { return transfer::hash(path, out); }

}  // namespace morvel_core::transfer
