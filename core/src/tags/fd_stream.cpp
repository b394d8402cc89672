#include "tags/fd_stream.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "morvel_core/os_error.hpp"
#include "morvel_core/tags.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::tags::detail {

namespace {

std::string os_error(int err) { return os_error_text(err); }

}  // namespace

FdStream::FdStream(const std::filesystem::path& path) : name_(path.native()) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) {
    throw TagReadError("can't open " + text::path_text(path) + ": " + os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw TagReadError("can't read " + text::path_text(path) + ": " + os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw TagReadError(text::path_text(path) + " is not a regular file");
  }
  size_ = static_cast<long>(st.st_size);
}

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr long head_bytes = 128 * 1024;
constexpr long tail_bytes = 16 * 1024;

}  // namespace

const std::string& FdStream::head() const {
  if (!head_) {
    head_.emplace(static_cast<std::size_t>(std::min(size_, head_bytes)), '\0');
    head_->resize(pread_into(head_->data(), head_->size(), 0));
  }
  return *head_;
}

const std::string& FdStream::tail() const {
  if (!tail_) {
    const long from = std::max(0L, size_ - tail_bytes);
    tail_.emplace(static_cast<std::size_t>(size_ - from), '\0');
    tail_->resize(pread_into(tail_->data(), tail_->size(), from));
  }
  return *tail_;
}

std::size_t FdStream::read_into(char* out, std::size_t length, long offset) const {
  const auto end = static_cast<std::size_t>(offset) + length;
  if (end <= static_cast<std::size_t>(std::min(size_, head_bytes))) {
    const std::string& h = head();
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
  return pread_into(out, length, offset);
}

std::size_t FdStream::pread_into(char* out, std::size_t length, long offset) const {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd_, out + got, length - got, offset + static_cast<long>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error or a file that shrank: what we have is all there is
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::size_t FdStream::clamp(long offset, std::size_t length) const {
  if (offset < 0 || offset >= size_) return 0;
  const auto left = static_cast<std::size_t>(size_ - offset);
  return length < left ? length : left;
}

std::string FdStream::read_at(long offset, std::size_t length) const {
  std::string out(clamp(offset, length), '\0');
  out.resize(read_into(out.data(), out.size(), offset));
  return out;
}

TagLib::ByteVector FdStream::readBlock(unsigned long length) {
  // No tag item of any format is larger than an ID3v2 tag can be (256 MiB): a damaged or hostile
  // length reads as cut short instead of allocating gigabytes.
  constexpr std::size_t max_block = 256 * 1024 * 1024;
  const std::size_t n = clamp(pos_, length < max_block ? length : max_block);
  if (n == 0) return {};
  TagLib::ByteVector block(static_cast<unsigned int>(n), '\0');
  const std::size_t got = read_into(block.data(), n, pos_);
  block.resize(static_cast<unsigned int>(got));
  pos_ += static_cast<long>(got);
  return block;
}

void FdStream::seek(long offset, Position p) {
  long base = 0;
  if (p == Current) base = pos_;
  if (p == End) base = size_;
  const long target = base + offset;
  pos_ = target < 0 ? 0 : target;
}

}  // namespace morvel_core::tags::detail
