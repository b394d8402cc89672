#pragma once
// The metadata library's view of a file through a descriptor of ours, for reading tags and for
// writing them. Unlike the library's own stream it remembers the first failed read or write (a
// full disk would otherwise pass unnoticed and leave a shortened file behind), never allocates
// past what a damaged header could honestly ask for, and moves data in large pieces when a tag
// grows or shrinks. A read-only stream reads the start and the end of the file once each, where
// the tags and the first frames live and which the library asks for in many small pieces.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <taglib/tiostream.h>

#include "morvel_core/unique_fd.hpp"

namespace morvel_core::tags::detail {

class FdStream final : public TagLib::IOStream {
 public:
  // Opens `path` read-only. Throws TagReadError when it cannot be opened or is not a regular file
  // (a FIFO or device named like an audio file would otherwise block or never end).
  explicit FdStream(const std::filesystem::path& path);
  // Borrows `fd` (the caller closes it); `name` is only shown by the library. A read-only stream
  // fails every write with EBADF.
  FdStream(int fd, std::string name, bool read_only);
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  TagLib::FileName name() const override { return name_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
  void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
  bool readOnly() const override { return read_only_; }
  bool isOpen() const override { return fd_ >= 0; }
  void seek(long offset, Position p = Beginning) override;
  void clear() override {}
  long tell() const override { return position_; }
  long length() override { return size(); }
  void truncate(long length) override;

  // The file's length: fixed at opening for a read-only stream, asked of the system otherwise.
  long size() const;

  // Reads up to `length` bytes at `offset` without moving the stream position.
  std::string read_at(long offset, std::size_t length) const;

  // The first failure of any operation, or none.
  std::error_code error() const { return error_; }

 private:
  std::size_t clamp(long offset, std::size_t length) const;
  std::size_t read_into(char* out, std::size_t length, long offset) const;
  // Reads until `length` bytes or the end; false when a read failed (recorded).
  bool pread_into(char* out, std::size_t length, long offset, std::size_t& got) const;
  bool write_at(long offset, const char* buf, std::size_t size);
  void fail(int err) const;
  const std::string& head() const;
  const std::string& tail() const;

  UniqueFd owned_;  // empty for a borrowed descriptor
  int fd_ = -1;
  std::string name_;
  bool read_only_ = true;
  long size_ = 0;  // of a read-only stream
  long position_ = 0;
  mutable std::error_code error_;
  mutable std::optional<std::string> head_, tail_;
};

}  // namespace morvel_core::tags::detail
