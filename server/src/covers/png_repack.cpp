// Built only with ISA-L (the build defines MORVEL_HAVE_ISAL when it finds it).
#ifdef MORVEL_HAVE_ISAL
#include "covers/png_repack.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

namespace morvel::covers {
namespace {

constexpr std::size_t k_block = 65535;  // the most a stored block holds
// A re-packed IDAT chunk: length and type, the zlib header (first chunk), the stored block's
// head, its data, the Adler-32 (last chunk) and the chunk's CRC.
constexpr std::size_t k_chunk_room = 8 + 2 + 5 + k_block + 4 + 4;
constexpr std::uint32_t k_chunk_length_limit = 0x7fffffffu;
constexpr unsigned char k_idat[4] = {'I', 'D', 'A', 'T'};
// How much of the pixel data is measured before the re-packer goes on or declines, and the bytes
// each symbol must make on average for ISA-L and the walk together to beat zlib alone (measured:
// about 8 ns of walk for a symbol, 1.3 to 3.3 ns saved for a byte).
constexpr std::uint64_t k_measured = 256 * 1024;
constexpr std::uint64_t k_bytes_per_symbol = 8;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
// The PNG chunk CRC (the reflected IEEE CRC-32, as zlib's crc32).
std::uint32_t crc(std::uint32_t so_far, const unsigned char* p, std::size_t n) { return crc32_gzip_refl(so_far, p, n); }

}  // namespace

PngRepacker::PngRepacker(PngInput& in, bool may_decline)
    : in_(in), inflater_(std::make_unique<inflate_state>()), pending_(k_chunk_room), may_decline_(may_decline) {
  isal_inflate_init(inflater_.get());
  // The zlib header is read here (its window must be the usual 32 KiB); ISA-L reads the Adler-32 too.
  inflater_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
}

PngRepacker::~PngRepacker() = default;

bool PngRepacker::fail(const char* why) {
  refusal_ = why;
  stage_ = Stage::done;
  return false;
}

bool PngRepacker::read(unsigned char* out, std::size_t n) {
  while (n > 0) {
    if (pos_ == size_) {
      pos_ = size_ = 0;
      if (!fill()) return false;
      continue;
    }
    const std::size_t take = std::min(n, size_ - pos_);
    std::memcpy(out, pending_.data() + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  return true;
}

bool PngRepacker::fill() {
  switch (stage_) {
    case Stage::signature:
      if (!in_.read(pending_.data(), 8)) return fail("the PNG is cut short");
      size_ = 8;
      stage_ = Stage::chunk_head;
      return true;
    case Stage::chunk_head: return next_chunk();
    case Stage::chunk_data: return pass_data();
    case Stage::pixel_data: return inflate_chunk();
    case Stage::done: break;
  }
  return fail(*refusal_ != '\0' ? refusal_ : "the PNG's pixel data ended");
}

bool PngRepacker::next_chunk() {
  unsigned char* const head = pending_.data();
  if (!in_.read(head, 8)) return fail("the PNG is cut short");
  chunk_left_ = be32(head);
  if (chunk_left_ > k_chunk_length_limit) return fail("a chunk's length is out of range");
  crc_ = crc(0, head + 4, 4);
  if (std::memcmp(head + 4, k_idat, 4) == 0) {
    stage_ = Stage::pixel_data;
    return inflate_chunk();
  }
  size_ = 8;
  stage_ = Stage::chunk_data;
  return true;
}

// Another piece of a chunk passed on unchanged, or its CRC once checked.
bool PngRepacker::pass_data() {
  if (chunk_left_ == 0) {
    if (!check_crc()) return false;
    put_be32(pending_.data(), crc_);
    size_ = 4;
    stage_ = Stage::chunk_head;
    return true;
  }
  const auto piece = in_.take(std::min<std::size_t>(chunk_left_, pending_.size()));
  if (piece.empty()) return fail("the PNG is cut short");
  crc_ = crc(crc_, piece.data(), piece.size());
  chunk_left_ -= static_cast<std::uint32_t>(piece.size());
  std::memcpy(pending_.data(), piece.data(), piece.size());
  size_ = piece.size();
  return true;
}

bool PngRepacker::check_crc() {
  unsigned char stored[4];
  if (!in_.read(stored, 4)) return fail("the PNG is cut short");
  if (be32(stored) != crc_) return fail("a chunk's CRC is wrong");
  return true;
}

// Gives the inflater the next piece of the pixel data, across the original IDAT chunks (their
// CRCs checked) and past the zlib header (checked here).
bool PngRepacker::feed() {
  for (;;) {
    if (chunk_left_ == 0) {
      if (!check_crc()) return false;
      unsigned char head[8];
      if (!in_.read(head, 8)) return fail("the PNG is cut short");
      if (std::memcmp(head + 4, k_idat, 4) != 0) return fail("the pixel data ends before its compressed stream");
      chunk_left_ = be32(head);
      if (chunk_left_ > k_chunk_length_limit) return fail("a chunk's length is out of range");
      crc_ = crc(0, head + 4, 4);
      continue;
    }
    const auto piece = in_.take(chunk_left_);
    if (piece.empty()) return fail("the PNG is cut short");
    crc_ = crc(crc_, piece.data(), piece.size());
    chunk_left_ -= static_cast<std::uint32_t>(piece.size());
    std::size_t used = 0;
    if (zlib_head_have_ < 2) {
      while (zlib_head_have_ < 2 && used < piece.size()) zlib_head_[zlib_head_have_++] = piece[used++];
      const unsigned cmf = zlib_head_[0], flg = zlib_head_[1];
      if (zlib_head_have_ == 2 && (cmf != 0x78 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0)) {
        return fail("the pixel data's zlib header is not the usual one");
      }
    }
    if (used == piece.size()) continue;
    for (std::size_t i = piece.size() - std::min<std::size_t>(4, piece.size() - used); i < piece.size(); ++i) {
      last_four_ = last_four_ << 8 | piece[i];
    }
    if (!check_.add(piece.subspan(used))) return fail(check_.refusal());
    if (may_decline_ && !measured_ && check_.output() >= k_measured) {
      measured_ = true;
      if (check_.output() < k_bytes_per_symbol * check_.symbols()) return fail("zlib alone inflates this pixel data sooner");
    }
    inflater_->next_in = const_cast<std::uint8_t*>(piece.data() + used);
    inflater_->avail_in = static_cast<std::uint32_t>(piece.size() - used);
    return true;
  }
}

// One re-packed IDAT chunk: a stored block of up to 64 KiB of inflated pixel data (the last one
// ends the stream with the Adler-32).
bool PngRepacker::inflate_chunk() {
  unsigned char* const base = pending_.data();
  std::size_t at = 8;
  if (!zlib_head_written_) {
    base[at++] = 0x78;  // deflate, 32 KiB window
    base[at++] = 0x01;
    zlib_head_written_ = true;
  }
  const std::size_t block_head = at;
  at += 5;
  inflate_state& z = *inflater_;
  z.next_out = base + at;
  z.avail_out = k_block;
  while (z.avail_out > 0 && z.block_state != ISAL_BLOCK_FINISH) {
    if (needs_input_ && !feed()) return false;
    if (isal_inflate(&z) < 0) return fail("the PNG's compressed pixel data is damaged");
    // It stops when its input is used up, its output full, or at the stream's end.
    needs_input_ = z.avail_in == 0 && z.avail_out > 0;
  }
  const bool last = z.block_state == ISAL_BLOCK_FINISH;
  if (last) {
    // The stream must end with its chunk; bytes the inflater read ahead and did not use count.
    if (z.avail_in + static_cast<std::uint32_t>(z.read_in_length) / 8 != 0 || chunk_left_ != 0) {
      return fail("data follows the PNG's compressed pixel data");
    }
    if (!check_.finish(z.total_out, 4)) return fail(check_.refusal());
    // The inflater's own comparison is not relied on: the stream's Adler-32 must be that of the bytes.
    if (last_four_ != z.crc) return fail("the PNG's pixel data has the wrong Adler-32");
    if (!check_crc()) return false;
    stage_ = Stage::done;
  }
  const auto length = static_cast<std::uint32_t>(k_block - z.avail_out);
  base[block_head] = last ? 1 : 0;
  base[block_head + 1] = static_cast<unsigned char>(length);
  base[block_head + 2] = static_cast<unsigned char>(length >> 8);
  base[block_head + 3] = static_cast<unsigned char>(~length);
  base[block_head + 4] = static_cast<unsigned char>(~length >> 8);
  at += length;
  if (last) {
    put_be32(base + at, z.crc);  // the Adler-32, the same as the original's
    at += 4;
  }
  put_be32(base, static_cast<std::uint32_t>(at - 8));
  std::memcpy(base + 4, k_idat, 4);
  put_be32(base + at, crc(0, base + 4, at - 4));
  size_ = at + 4;
  return true;
}

}  // namespace morvel::covers

#endif  // MORVEL_HAVE_ISAL
