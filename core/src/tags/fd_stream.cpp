/*
 * Serves reads and writes at explicit offsets over one descriptor, with position_ as the only
 * cursor. readBlock and read_at cut a request to the file's size and pass it to read_into, which
 * answers from a buffer of the head or tail where it can and from pread otherwise; writing goes
 * through write_at. Only a read-only stream is buffered, since its size is fixed at opening. Apart
 * from the opening by path, a failed system call does not throw: it is recorded by fail and the
 * caller sees a short or empty result, so error() has to be asked after the work.
 */
#include "tags/fd_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "morvel_core/file_calls.hpp"
#include "morvel_core/os_error.hpp"
#include "morvel_core/tags.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::tags::detail {

namespace {

constexpr long head_bytes = 128 * 1024;
constexpr long tail_bytes = 16 * 1024;
// Data behind a growing or shrinking tag is moved in pieces of this size.
constexpr std::size_t move_piece = 1024 * 1024;

}  // namespace

FdStream::FdStream(const std::filesystem::path& path) : name_(path.native()) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
  owned_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!owned_) {
    // Kept before the message is built, because the calls that build it may change errno.
    const int err = errno;
    throw TagReadError("can't open " + text::path_text(path) + ": " + os_error_text(err));
  }
  struct stat st {};
  if (::fstat(owned_.get(), &st) != 0) {
    const int err = errno;
    throw TagReadError("can't read " + text::path_text(path) + ": " + os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) throw TagReadError(text::path_text(path) + " is not a regular file");
  fd_ = owned_.get();
  size_ = static_cast<long>(st.st_size);
}

FdStream::FdStream(int fd, std::string name, bool read_only) : fd_(fd), name_(std::move(name)), read_only_(read_only) {
  // On a writable stream size_ stays 0 and size() asks the system each time, so head() and tail(),
  // which rely on size_, are for read-only streams.
  if (!read_only_) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    fail(errno);
  } else {
    size_ = static_cast<long>(st.st_size);
  }
}

void FdStream::fail(int err) const {
  if (!error_) error_ = std::error_code(err, std::system_category());
}

long FdStream::size() const {
  if (read_only_) return size_;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    fail(errno);
    return 0;
  }
  return static_cast<long>(st.st_size);
}

// Filled at the first request and then kept as it came out: after a failed or short read the
// string is shorter than asked for, and it is not read again.
const std::string& FdStream::head() const {
  if (!head_) {
    head_.emplace(static_cast<std::size_t>(std::min(size_, head_bytes)), '\0');
    std::size_t got = 0;
    pread_into(head_->data(), head_->size(), 0, got);
    head_->resize(got);
  }
  return *head_;
}

const std::string& FdStream::tail() const {
  if (!tail_) {
    const long from = std::max(0L, size_ - tail_bytes);
    tail_.emplace(static_cast<std::size_t>(size_ - from), '\0');
    std::size_t got = 0;
    pread_into(tail_->data(), tail_->size(), from, got);
    tail_->resize(got);
  }
  return *tail_;
}

std::size_t FdStream::read_into(char* out, std::size_t length, long offset) const {
  // A file being written changes under the stream: only a read-only one keeps its ends.
  if (read_only_) {
    const auto end = static_cast<std::size_t>(offset) + length;
    // The head answers only a request that lies wholly inside it. In a file of 1,000,000 bytes it
    // covers 0 to 131,071 and the tail starts at 983,616, so 4 bytes at 131,070 cross the head's
    // end and come from pread.
    if (end <= static_cast<std::size_t>(std::min(size_, head_bytes))) {
      const std::string& h = head();
      // The buffer can be shorter than the size promised, so the offset is capped at its length
      // first; otherwise the unsigned subtraction would wrap to a huge count.
      const std::size_t n = std::min(length, h.size() - std::min(h.size(), static_cast<std::size_t>(offset)));
      if (n > 0) std::memcpy(out, h.data() + offset, n);
      return n;
    }
    const long tail_from = std::max(0L, size_ - tail_bytes);
    if (offset >= tail_from) {
      const std::string& t = tail();
      const auto at = static_cast<std::size_t>(offset - tail_from);
      const std::size_t n = std::min(length, t.size() - std::min(t.size(), at));
      if (n > 0) std::memcpy(out, t.data() + at, n);
      return n;
    }
  }
  std::size_t got = 0;
  pread_into(out, length, offset, got);
  return got;
}

bool FdStream::pread_into(char* out, std::size_t length, long offset, std::size_t& got) const {
  got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd_, out + got, length - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail(errno);
      return false;
    }
    if (n == 0) break;  // a file that shrank: what we have is all there is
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
    const ssize_t n =
        file_calls::pwrite(fd_, buf + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      return false;
    }
    if (n == 0) {
      // A write that takes no bytes sets no errno and would keep this loop running, so it is
      // recorded as a full disk.
      fail(ENOSPC);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Gives the part of a request that lies inside the file: 20 bytes at offset 90 of a 100-byte file
// become 10. A negative offset, or one at or past the end, gives 0.
std::size_t FdStream::clamp(long offset, std::size_t length) const {
  const long end = size();
  if (offset < 0 || offset >= end) return 0;
  const auto left = static_cast<std::size_t>(end - offset);
  return length < left ? length : left;
}

std::string FdStream::read_at(long offset, std::size_t length) const {
  std::string out(clamp(offset, length), '\0');
  out.resize(read_into(out.data(), out.size(), offset));
  return out;
}

TagLib::ByteVector FdStream::readBlock(unsigned long length) {
  // No tag item of any format is larger than an ID3v2 tag can be (256 MiB): a damaged or hostile
  // length reads as cut short instead of allocating gigabytes. The count is capped before the
  // library's buffer (at most an unsigned int of bytes) is sized from it.
  constexpr unsigned long max_block = 256 * 1024 * 1024;
  const std::size_t n = clamp(position_, std::min(length, max_block));
  if (n == 0) return {};
  TagLib::ByteVector block(static_cast<unsigned int>(n), '\0');
  const std::size_t got = read_into(block.data(), n, position_);
  block.resize(static_cast<unsigned int>(got));
  // Advances by what was read, not by what was asked for, so a short read leaves the position
  // right behind the last byte delivered.
  position_ += static_cast<long>(got);
  return block;
}

void FdStream::writeBlock(const TagLib::ByteVector& data) {
  if (write_at(position_, data.data(), data.size())) position_ += static_cast<long>(data.size());
}

// Replaces a range by first moving everything behind it, then writing the data into the gap.
// Putting 30 bytes in place of 10 at 100 in a 1000-byte file gives tail_from 110 and shift 20:
// bytes 110 to 999 go to 130 to 1019, then the data fills 100 to 129. Start and range are cut to
// the file's size, and a failed move returns before the data is written.
void FdStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) {
  const long size = length();
  if (size < 0) return;
  const long at = std::min<long>(static_cast<long>(start), size);
  const long tail_from = std::min<long>(at + static_cast<long>(replace), size);
  const long shift = static_cast<long>(data.size()) - (tail_from - at);
  if (shift != 0) {
    std::vector<char> piece(move_piece);
    // Moves [from, from + n) by `shift`; false after a failure (recorded).
    const auto move = [&](long from, long n) {
      std::size_t got = 0;
      if (!pread_into(piece.data(), static_cast<std::size_t>(n), from, got) || got != static_cast<std::size_t>(n)) {
        // After a failed pread its own error is already recorded and this call changes nothing;
        // EIO stands for a read that merely came back short.
        fail(EIO);
        return false;
      }
      return write_at(from + shift, piece.data(), got);
    };
    if (shift > 0) {
      // Growing: move the tail from its end backwards so that nothing is overwritten before it is read.
      for (long end = size; end > tail_from;) {
        const long n = std::min<long>(static_cast<long>(piece.size()), end - tail_from);
        if (!move(end - n, n)) return;
        end -= n;
      }
    } else {
      // Shrinking: each piece lands below its source, so going from front to back reads every byte
      // before it is overwritten.
      for (long from = tail_from; from < size;) {
        const long n = std::min<long>(static_cast<long>(piece.size()), size - from);
        if (!move(from, n)) return;
        from += n;
      }
      // Comes after the moves because the bytes beyond the new end are still their source until
      // then.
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
  // Only the lower bound is enforced. A position past the end is kept, and reading there gives an
  // empty block through clamp.
  if (position_ < 0) position_ = 0;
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

}  // namespace morvel_core::tags::detail
