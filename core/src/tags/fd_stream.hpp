#pragma once
// A read-only TagLib stream over a file descriptor. Opening refuses anything but a regular file
// (a FIFO or device named like an audio file would otherwise block or never end).

#include <filesystem>
#include <optional>
#include <string>

#include <taglib/tiostream.h>

namespace morvel_core::tags::detail {

class FdStream final : public TagLib::IOStream {
 public:
  // Throws TagReadError when the path cannot be opened or is not a regular file.
  explicit FdStream(const std::filesystem::path& path);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  TagLib::FileName name() const override { return name_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return fd_ >= 0; }
  void seek(long offset, Position p = Beginning) override;
  void clear() override {}
  long tell() const override { return pos_; }
  long length() override { return size_; }
  void truncate(long) override {}

  long size() const { return size_; }

  // Reads up to `length` bytes at `offset` without moving the stream position.
  std::string read_at(long offset, std::size_t length) const;

 private:
  std::size_t clamp(long offset, std::size_t length) const;
  std::size_t read_into(char* out, std::size_t length, long offset) const;
  std::size_t pread_into(char* out, std::size_t length, long offset) const;
  // The start and the end of the file, read once each when first asked for: the tags and the
  // first frames live there, and the metadata library asks for them in many small pieces.
  const std::string& head() const;
  const std::string& tail() const;

  std::string name_;
  int fd_ = -1;
  long size_ = 0;
  long pos_ = 0;
  mutable std::optional<std::string> head_, tail_;
};

}  // namespace morvel_core::tags::detail
