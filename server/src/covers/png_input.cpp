/*
 * Serves bytes from memory or a descriptor through one window, data_ with pos_ and size_. In
 * memory the window is the whole input; for a file, take() refills it once it is used up, and
 * read() loops over take().
 */
#include "covers/png_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvel::covers {
namespace {
constexpr std::size_t k_read_ahead = 256 * 1024;
}

PngInput::PngInput(std::string_view bytes)
    : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

PngInput::PngInput(int fd) : fd_(fd), start_(std::max<off_t>(0, ::lseek(fd, 0, SEEK_CUR))), offset_(start_) {
  buffer_.resize(k_read_ahead);
  data_ = buffer_.data();
}

std::span<const unsigned char> PngInput::take(std::size_t max) {
  if (pos_ == size_ && fd_ >= 0) {
    ssize_t got = 0;
    do {
      got = ::pread(fd_, buffer_.data(), buffer_.size(), offset_);
    } while (got < 0 && errno == EINTR);
    pos_ = 0;
    // End of file and a read error both leave an empty window, so take() returns nothing.
    size_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    offset_ += static_cast<off_t>(size_);
  }
  const std::size_t n = std::min(max, size_ - pos_);
  const std::span<const unsigned char> out(data_ + pos_, n);
  pos_ += n;
  return out;
}

bool PngInput::read(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const auto got = take(n);
    if (got.empty()) return false;
    std::memcpy(out, got.data(), got.size());
    out += got.size();
    n -= got.size();
  }
  return true;
}

void PngInput::rewind() {
  pos_ = 0;
  if (fd_ >= 0) {
    // Discards the read-ahead, so the next take() reads again from start_.
    size_ = 0;
    offset_ = start_;
  }
}

}  // namespace morvel::covers
