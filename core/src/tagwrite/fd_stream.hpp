#pragma once
// The metadata library's view of a file we opened ourselves. Unlike the library's own stream it
// remembers the first failed read or write (a full disk would otherwise pass unnoticed and leave a
// shortened file behind), and it moves data in large pieces when a tag grows or shrinks.

#include <system_error>
#include <string>

#include <taglib/tiostream.h>

namespace morvel_core::tagwrite::detail {

class FdStream final : public TagLib::IOStream {
 public:
  // Borrows `fd` (the caller closes it); `name` is only shown by the library.
  FdStream(int fd, std::string name, bool read_only) : fd_(fd), name_(std::move(name)), read_only_(read_only) {}

  TagLib::FileName name() const override { return name_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
  void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
  bool readOnly() const override { return read_only_; }
  bool isOpen() const override { return fd_ >= 0; }
  void seek(long offset, Position p = Beginning) override;
  long tell() const override { return position_; }
  long length() override;
  void truncate(long length) override;

  // The first failure of any operation, or none.
  std::error_code error() const { return error_; }

 private:
  bool read_at(long offset, char* buf, std::size_t size, std::size_t& got);
  bool write_at(long offset, const char* buf, std::size_t size);
  void fail(int err);

  int fd_;
  std::string name_;
  bool read_only_;
  long position_ = 0;
  std::error_code error_;
};

}  // namespace morvel_core::tagwrite::detail
