#pragma once
// A PNG passed on to libpng with its pixel data inflated by ISA-L, which inflates about twice as
// fast as zlib: every chunk goes through unchanged but the IDAT sequence, whose zlib stream is
// inflated here and handed on as IDAT chunks of stored (uncompressed) blocks, which libpng's zlib
// only copies. Every chunk's CRC and the stream's Adler-32 (the original's, against the inflated
// bytes) are checked here, so libpng may skip its own checks. ISA-L accepts some streams zlib
// refuses, so the stream is also walked as zlib reads it (deflate_check.hpp), and the re-packing
// stops wherever zlib would. Only a clean PNG is re-packed: a wrong check, a damaged or unusual
// zlib stream, data after the stream or a file cut short end the re-packing (`read` answers
// false), and the caller then decodes the original bytes with libpng alone, which words the error
// (or draws the picture, warned) as it always has.
//
// The walk costs about as much for each symbol as ISA-L does: where the pixel data has few bytes
// for each symbol (most of what a photograph's PNG holds), ISA-L and the walk together take longer
// than zlib alone. A re-packer that may decline measures its stream's first bytes and, when they are
// of that kind, stops there, so that zlib decodes the picture alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "covers/deflate_check.hpp"
#include "covers/png_input.hpp"

struct inflate_state;

namespace morvel::covers {

class PngRepacker {
 public:
  // `may_decline`: stop (`read` answering false) when zlib alone would decode the picture sooner.
  PngRepacker(PngInput& in, bool may_decline);
  ~PngRepacker();
  PngRepacker(const PngRepacker&) = delete;
  PngRepacker& operator=(const PngRepacker&) = delete;

  // Exactly `n` bytes of the re-packed PNG into `out`; false when the original can't be re-packed.
  bool read(unsigned char* out, std::size_t n);
  // Why the re-packing stopped, once `read` answered false.
  const char* refusal() const { return refusal_; }

 private:
  enum class Stage { signature, chunk_head, chunk_data, pixel_data, done };

  bool fill();
  bool next_chunk();
  bool pass_data();
  bool inflate_chunk();
  bool feed();
  bool check_crc();
  bool fail(const char* why);

  PngInput& in_;
  std::unique_ptr<inflate_state> inflater_;
  DeflateCheck check_;  // ISA-L is laxer than zlib: its output counts only where this walk agrees
  Stage stage_ = Stage::signature;
  std::vector<unsigned char> pending_;  // the re-packed bytes not yet read: [pos_, size_)
  std::size_t pos_ = 0;
  std::size_t size_ = 0;
  std::uint32_t chunk_left_ = 0;  // the current original chunk's data not yet taken
  std::uint32_t crc_ = 0;         // its CRC so far
  unsigned char zlib_head_[2] = {};
  int zlib_head_have_ = 0;
  std::uint32_t last_four_ = 0;  // the pixel data's last 4 bytes so far: at its end, the Adler-32
  bool zlib_head_written_ = false;
  bool needs_input_ = true;
  bool may_decline_ = false;
  bool measured_ = false;
  const char* refusal_ = "";
};

}  // namespace morvel::covers
