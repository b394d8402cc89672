#pragma once
// The bytes of a PNG being decoded: in memory, or an open file read ahead through a buffer (libpng
// asks for a few bytes at a time, and a large file is never held whole). Either can go back to its
// start, for a second decode of the same picture.

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace morvel::covers {

class PngInput {
 public:
  explicit PngInput(std::string_view bytes);
  // The file from its current offset (read with pread: the descriptor's offset never moves).
  explicit PngInput(int fd);

  // Up to `max` bytes from the read position, taken (fewer at the end of the read-ahead); empty
  // at the end or when the file can't be read. Valid until the next call.
  std::span<const unsigned char> take(std::size_t max);
  // Exactly `n` bytes into `out`; false when the input ends first or can't be read.
  bool read(unsigned char* out, std::size_t n);
  // Back to where it started.
  void rewind();
  bool is_file() const { return fd_ >= 0; }

 private:
  const unsigned char* data_ = nullptr;  // the bytes, or the file's read-ahead buffer
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  int fd_ = -1;
  off_t start_ = 0;   // the file's offset at the start
  off_t offset_ = 0;  // the file's offset of the next read-ahead
  std::vector<unsigned char> buffer_;
};

}  // namespace morvel::covers
