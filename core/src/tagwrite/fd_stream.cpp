// An IOStream over a file descriptor with positioned reads and writes.

#include "tagwrite/fd_stream.hpp"

#include "morvel_core/file_calls.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace morvel_core::tagwrite::detail {
namespace {
// Data behind a growing or shrinking tag is moved in pieces of this size.
constexpr std::size_t move_piece = 1024 * 1024;
}  // namespace

void FdStream::fail(int err) {
  if (!error_) error_ = std::error_code(err, std::system_category());
}

bool FdStream::read_at(long offset, char* buf, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd_, buf + got, size - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool FdStream::write_at(long offset, const char* buf, std::size_t size) {
  if (read_only_) {
    fail(EBADF);
    return false;
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = file_calls::pwrite(fd_, buf + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      return false;
    }
    if (n == 0) {
      fail(ENOSPC);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

TagLib::ByteVector FdStream::readBlock(unsigned long length) {
  // A damaged header can ask for far more than the file holds: never allocate past its end.
  // The library's buffers hold at most an unsigned int of bytes: the count is capped first and the
  // buffer sized from the capped count, so that a claimed size past 4 GiB cannot wrap around.
  constexpr unsigned long max_block = 0x7fffffff;
  const long left = FdStream::length() - position_;
  if (length == 0 || left <= 0) return {};
  const std::size_t n = std::min({length, max_block, static_cast<unsigned long>(left)});
  TagLib::ByteVector out(static_cast<unsigned int>(n), '\0');
  std::size_t got = 0;
  read_at(position_, out.data(), n, got);
  out.resize(static_cast<unsigned int>(got));
  position_ += static_cast<long>(got);
  return out;
}

void FdStream::writeBlock(const TagLib::ByteVector& data) {
  if (write_at(position_, data.data(), data.size())) position_ += static_cast<long>(data.size());
}

void FdStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) {
  const long size = length();
  if (size < 0) return;
  const long at = std::min<long>(static_cast<long>(start), size);
  const long tail_from = std::min<long>(at + static_cast<long>(replace), size);
  const long shift = static_cast<long>(data.size()) - (tail_from - at);
  if (shift != 0) {
    std::vector<char> piece(move_piece);
    if (shift > 0) {
      // Growing: move the tail from its end backwards so that nothing is overwritten before it is read.
      for (long end = size; end > tail_from;) {
        const long n = std::min<long>(static_cast<long>(piece.size()), end - tail_from);
        std::size_t got = 0;
        if (!read_at(end - n, piece.data(), static_cast<std::size_t>(n), got) || got != static_cast<std::size_t>(n)) {
          fail(EIO);
          return;
        }
        if (!write_at(end - n + shift, piece.data(), got)) return;
        end -= n;
      }
    } else {
      for (long from = tail_from; from < size;) {
        const long n = std::min<long>(static_cast<long>(piece.size()), size - from);
        std::size_t got = 0;
        if (!read_at(from, piece.data(), static_cast<std::size_t>(n), got) || got != static_cast<std::size_t>(n)) {
          fail(EIO);
          return;
        }
        if (!write_at(from + shift, piece.data(), got)) return;
        from += n;
      }
      truncate(size + shift);
    }
  }
  if (write_at(at, data.data(), data.size())) position_ = at + static_cast<long>(data.size());
}

void FdStream::removeBlock(unsigned long start, unsigned long length) { insert(TagLib::ByteVector(), start, length); }

void FdStream::seek(long offset, Position p) {
  switch (p) {
    case Beginning: position_ = offset; break;
    case Current: position_ += offset; break;
    case End: position_ = length() + offset; break;
  }
  if (position_ < 0) position_ = 0;
}

long FdStream::length() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    fail(errno);
    return 0;
  }
  return static_cast<long>(st.st_size);
}

void FdStream::truncate(long length) {
  if (read_only_) {
    fail(EBADF);
    return;
  }
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fail(errno);
}

}  // namespace morvel_core::tagwrite::detail
