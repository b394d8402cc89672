/*
 * Hashes the properties of a source file and of its rendering into a fixed-length file name. Each
 * name builder feeds its fields to a fresh SipHash13, whose write functions all end in the span
 * overload; that one compresses full 8-byte words and holds back the rest until more bytes or
 * finish arrive. The order and width of the fields are part of the name: changing either gives
 * different names for the same sources.
 */
#include "cache_name/cache_name.hpp"

#include <bit>

namespace morvel::cache_name {
namespace {

// Assembles the word byte by byte, so neither the machine's byte order nor the alignment of p
// matters.
std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The additions are meant to wrap modulo 2^64, and each statement uses results of earlier ones, so
// their order is fixed.
void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

// Keys k0 = k1 = 0, so the initial state is the constants themselves.
SipHash13::SipHash13()
    : v_{0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL, 0x7465646279746573ULL} {}

void SipHash13::compress(std::uint64_t m) {
  v_[3] ^= m;
  sip_round(v_);
  v_[0] ^= m;
}

void SipHash13::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  if (tail_len_ > 0) {
    while (tail_len_ < 8 && i < bytes.size()) tail_[tail_len_++] = bytes[i++];
    // The input ran out before the held-back word was full. Otherwise, with 3 bytes held and 10
    // given, 5 complete the word and the last 5 become the new tail.
    if (tail_len_ < 8) return;
    compress(load_le(tail_));
    tail_len_ = 0;
  }
  for (; i + 8 <= bytes.size(); i += 8) compress(load_le(bytes.data() + i));
  for (; i < bytes.size(); ++i) tail_[tail_len_++] = bytes[i];
}

void SipHash13::write(std::string_view bytes) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SipHash13::write_u8(std::uint8_t v) { write(std::span(&v, 1)); }

void SipHash13::write_u32(std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(b);
}

void SipHash13::write_u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(b);
}

void SipHash13::write_i64(std::int64_t v) { write_u64(static_cast<std::uint64_t>(v)); }

// "/music/./a.mp3" feeds "musica.mp3" and then the count 10.
void SipHash13::write_path(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::uint64_t written = 0;
  std::size_t start = 0;
  const auto piece = [&](std::size_t from, std::size_t to) {
    if (to > from) {
      write(std::string_view(s).substr(from, to - from));
      written += to - from;
    }
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '/') continue;
    piece(start, i);
    start = i + 1;
    // A "." component after a separator names the same folder: it is left out.
    if (start < s.size() && s[start] == '.' && (start + 1 == s.size() || s[start + 1] == '/')) start += 1;
  }
  if (start < s.size()) piece(start, s.size());
  write_u64(written);
}

std::uint64_t SipHash13::finish() const {
  // Works on a copy of the state, so more bytes can be written afterwards.
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // At most 7 bytes are held back between writes, which leaves the top byte free for the total
  // length modulo 256: 300 bytes give 44.
  std::uint64_t b = (length_ & 0xff) << 56;
  for (std::size_t i = 0; i < tail_len_; ++i) b |= static_cast<std::uint64_t>(tail_[i]) << (8 * i);
  v[3] ^= b;
  sip_round(v);
  v[0] ^= b;
  v[2] ^= 0xff;
  sip_round(v);
  sip_round(v);
  sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t siphash13(std::string_view bytes) {
  SipHash13 h;
  h.write(bytes);
  return h.finish();
}

std::string hex(std::uint64_t value) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, so 0x1f becomes fourteen zeros and "1f".
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = k_digits[value & 0xf];
    value >>= 4;
  }
  return out;
}

std::string transcode_name(const std::filesystem::path& source, std::string_view version_tag, bool mp3,
                           std::uint32_t bitrate_kbps) {
  SipHash13 h;
  h.write_path(source);
  h.write(version_tag);
  // The tag varies in length, so its size is hashed as well; the fields after it have fixed widths
  // and need none.
  h.write_u64(version_tag.size());
  h.write_u8(mp3 ? 1 : 0);
  h.write_u32(bitrate_kbps);
  return hex(h.finish());
}

std::string cover_name(const std::filesystem::path& source, bool embedded, std::uint64_t mtime_seconds,
                       std::uint64_t size, std::uint32_t side) {
  SipHash13 h;
  h.write_path(source);
  h.write_u8(embedded ? 1 : 0);
  h.write_u64(mtime_seconds);
  h.write_u64(size);
  h.write_u32(side);
  return hex(h.finish());
}

std::string peaks_name(const std::filesystem::path& source, std::uint64_t size, std::int64_t mtime_seconds,
                       std::uint32_t mtime_nanoseconds) {
  SipHash13 h;
  h.write_path(source);
  h.write_u64(size);
  h.write_i64(mtime_seconds);
  h.write_u32(mtime_nanoseconds);
  return hex(h.finish());
}

}  // namespace morvel::cache_name
