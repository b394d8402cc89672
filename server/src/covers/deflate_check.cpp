/*
 * Walks a raw deflate stream and checks its structure without producing the inflated bytes, only
 * their count. add() appends input and run() moves through the stages, from a block's header to
 * its stored bytes or coded symbols and on to the next header, until too little input is left to
 * go on. finish() runs the rest and compares the count and the end position with what the caller
 * expects. bit_ is the read position within buf_, of which have_ bytes are input. The first
 * refusal is final.
 */
#include "covers/deflate_check.hpp"

#include <algorithm>
#include <cstring>

namespace morvel::covers {
namespace {

using Code = DeflateCheck::Code;

// The fast tables have 2^10 = 1024 entries, one for each value of the next 10 bits.
constexpr int k_fast_bits = 10;
constexpr std::uint16_t k_long = 0xffff;  // a fast-table entry whose code is longer than k_fast_bits
// Room for the longest dynamic header (about 570 bytes): only read once that much is in, or the
// input has ended.
constexpr std::uint64_t k_header_bits = 1024 * 8;
// The longest symbol with its distance: 15 + 5 + 15 + 13 bits.
constexpr std::uint64_t k_symbol_bits = 48;

// Indexed by symbol - 257; the extra bits counted in the next table are added to the base. Symbol
// 265 is index 8: base 11 and one extra bit, so length 11 or 12.
constexpr std::uint16_t k_length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t k_length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol, used in the same way: symbol 4 has base 5 and one extra bit, so
// distance 5 or 6.
constexpr std::uint16_t k_distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                               33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t k_distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header sends the lengths of the code-length code. A header may stop
// early; the lengths not sent stay 0.
constexpr std::uint8_t k_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class CodeKind { lengths_code, literals, distances };

// Huffman codes are sent from their highest bit, but the first bit of the stream is the lowest in
// peek()'s value, so a table index is the code reversed: 110 becomes 011.
std::uint32_t reversed_bits(std::uint32_t code, int bits) {
  std::uint32_t out = 0;
  for (int i = 0; i < bits; ++i, code >>= 1) out = (out << 1) | (code & 1);
  return out;
}

// Builds the decoding table of the code given by `lengths`, under zlib's rules: never
// over-subscribed, and complete unless it is a single code of one bit (literal/length and distance
// codes only) or, for distances, no code at all. Returns what is wrong, or nullptr.
const char* build_code(Code& c, const std::uint8_t* lengths, std::size_t n, CodeKind kind) {
  std::fill(std::begin(c.count), std::end(c.count), std::uint16_t{0});
  for (std::size_t s = 0; s < n; ++s) ++c.count[lengths[s]];
  // Length 0 means the symbol isn't used, so it must not count as a code.
  c.count[0] = 0;
  int max = 0;
  int left = 1;
  for (int len = 1; len <= 15; ++len) {
    // left is the number of codes of this length still free. Lengths 1, 2, 2 give 2 - 1 = 1, then
    // 2 - 2 = 0: complete. Below zero there are more codes than bit patterns.
    left = (left << 1) - c.count[len];
    if (left < 0) return "a code set is over-subscribed";
    if (c.count[len] != 0) max = len;
  }
  if (max == 0 && kind != CodeKind::distances) return "a code set is empty";
  if (max != 0 && left > 0 && (kind == CodeKind::lengths_code || max != 1)) return "a code set is incomplete";

  std::uint16_t offsets[16] = {};
  std::uint32_t next[16] = {};
  for (int len = 1, code = 0; len <= 15; ++len) {
    // offsets is where each length's symbols begin in c.symbols, and next is the first code of
    // that length. Lengths 1, 2, 2 give offsets 0 and 1 and first codes 0 and 10 (binary).
    offsets[len] = static_cast<std::uint16_t>(offsets[len - 1] + c.count[len - 1]);
    code = (code + c.count[len - 1]) << 1;
    next[len] = static_cast<std::uint32_t>(code);
  }
  offsets[0] = 0;
  c.symbols.assign(n, 0);
  // An entry left at 0 means that no code starts with those bits; a real entry is never 0, as its
  // length isn't.
  c.fast.assign(std::size_t{1} << k_fast_bits, 0);
  for (std::size_t s = 0; s < n; ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    c.symbols[offsets[len]++] = static_cast<std::uint16_t>(s);
    const std::uint32_t code = next[len]++;
    if (len <= k_fast_bits) {
      // The symbol sits above four bits of code length: symbol 65 with 8 bits is 65 * 16 + 8 =
      // 1048.
      const auto entry = static_cast<std::uint16_t>(s << 4 | static_cast<std::size_t>(len));
      // The bits after a short code can be anything, so every index that ends in it gets the
      // entry: an 8-bit code fills 4 of the 1024.
      for (std::uint32_t i = reversed_bits(code, len); i < c.fast.size(); i += 1u << len) c.fast[i] = entry;
    } else {
      // Long codes with the same first 10 bits share this mark; decode() then tells them apart
      // through count and symbols.
      c.fast[reversed_bits(code >> (len - k_fast_bits), k_fast_bits)] = k_long;
    }
  }
  return nullptr;
}

// Built once, on first use. Symbols 286 and 287 are needed to complete the code, but
// decode_symbols refuses them.
const Code& fixed_literals() {
  static const Code code = [] {
    std::uint8_t lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    Code c;
    build_code(c, lengths, 288, CodeKind::literals);
    return c;
  }();
  return code;
}

// All 32 five-bit codes are there to make the code complete; symbols 30 and 31 are refused when
// decoded.
const Code& fixed_distances() {
  static const Code code = [] {
    std::uint8_t lengths[32];
    std::fill(lengths, lengths + 32, 5);
    Code c;
    build_code(c, lengths, 32, CodeKind::distances);
    return c;
  }();
  return code;
}

}  // namespace

DeflateCheck::DeflateCheck() : buf_(8, 0) {}

// Keeps the first reason and returns false, so callers can return the call. Only the pointer is
// stored, so pass a string literal.
bool DeflateCheck::fail(const char* why) {
  if (*refusal_ == '\0') refusal_ = why;
  return false;
}

// The upcoming bits with the next one lowest. Up to 7 bits are lost to the shift, so at least 57
// of the 64 are usable.
std::uint64_t DeflateCheck::peek() const {
  std::uint64_t v = 0;
  std::memcpy(&v, buf_.data() + (bit_ >> 3), sizeof v);  // little-endian: the stream's bit order
  return v >> (bit_ & 7);
}

std::uint32_t DeflateCheck::take(int n) {
  const auto v = static_cast<std::uint32_t>(peek() & ((std::uint64_t{1} << n) - 1));
  bit_ += static_cast<std::uint64_t>(n);
  return v;
}

// Reads one symbol and moves bit_ past its code, or returns -1 and leaves bit_ alone when no code
// matches.
int DeflateCheck::decode(const Code& c) {
  const std::uint64_t v = peek();
  const std::uint16_t entry = c.fast[v & ((1u << k_fast_bits) - 1)];
  if (entry == 0) return -1;
  if (entry != k_long) {
    bit_ += entry & 15u;
    return entry >> 4;
  }
  // Canonical decoding, a bit at a time, for the rare long codes.
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= 15; ++len) {
    code |= static_cast<int>((v >> (len - 1)) & 1);
    const int count = c.count[len];
    // The codes of one length are consecutive from first, so a code below first + count has this
    // length; index counts the symbols of the shorter lengths.
    if (code - count < first) {
      bit_ += static_cast<std::uint64_t>(len);
      return c.symbols[static_cast<std::size_t>(index + (code - first))];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

bool DeflateCheck::read_header() {
  last_block_ = take(1) != 0;
  switch (take(2)) {
    case 0: {
      // Stored data starts on a byte boundary: after a 3-bit header at bit 0, bit_ goes from 3 to
      // 8.
      bit_ = (bit_ + 7) & ~std::uint64_t{7};
      const std::uint32_t length = take(16);
      // The length is followed by its complement: 5 must come with 0xfffa.
      if (length != (~take(16) & 0xffffu)) return fail("a stored block's lengths don't match");
      stored_left_ = length;
      stage_ = Stage::stored;
      return true;
    }
    case 1:
      lit_code_ = &fixed_literals();
      dist_code_ = &fixed_distances();
      stage_ = Stage::coded;
      return true;
    case 2:
      if (!read_dynamic_codes()) return false;
      lit_code_ = &lit_;
      dist_code_ = &dist_;
      stage_ = Stage::coded;
      return true;
    default: return fail("a block has the reserved type");
  }
}

bool DeflateCheck::read_dynamic_codes() {
  const std::uint32_t literals = take(5) + 257;
  const std::uint32_t distances = take(5) + 1;
  const std::uint32_t length_codes = take(4) + 4;
  if (literals > 286 || distances > 30) return fail("a block has too many literal/length or distance codes");
  std::uint8_t code_lengths[19] = {};
  for (std::uint32_t i = 0; i < length_codes; ++i) code_lengths[k_length_order[i]] = static_cast<std::uint8_t>(take(3));
  Code lengths_code;
  if (const char* why = build_code(lengths_code, code_lengths, 19, CodeKind::lengths_code)) return fail(why);

  // Literal/length and distance lengths are read as one run, because a repeat may cross from the
  // first set into the second.
  std::uint8_t lengths[286 + 30] = {};
  const std::uint32_t total = literals + distances;
  for (std::uint32_t have = 0; have < total;) {
    const int symbol = decode(lengths_code);
    if (symbol < 0) return fail("a code length's code is invalid");
    if (symbol < 16) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t repeated = 0;
    std::uint32_t copies = 0;
    if (symbol == 16) {
      if (have == 0) return fail("a code length repeat has no length before it");
      repeated = lengths[have - 1];
      // Symbol 16 repeats the previous length 3 to 6 times; 17 writes 3 to 10 zeros and 18 writes
      // 11 to 138.
      copies = 3 + take(2);
    } else if (symbol == 17) {
      copies = 3 + take(3);
    } else {
      copies = 11 + take(7);
    }
    if (have + copies > total) return fail("a code length repeat runs past the last code");
    std::fill(lengths + have, lengths + have + copies, repeated);
    have += copies;
  }
  // Without symbol 256 the block could never end.
  if (lengths[256] == 0) return fail("a block has no end-of-block code");
  if (const char* why = build_code(lit_, lengths, literals, CodeKind::literals)) return fail(why);
  if (const char* why = build_code(dist_, lengths + literals, distances, CodeKind::distances)) return fail(why);
  return true;
}

// The hot loop: the read position, the output count and the tables are kept in locals (the
// input is bytes, which the compiler must assume alias any member), and a load serves several
// symbols.
bool DeflateCheck::decode_symbols(std::uint64_t stop_bits, bool final) {
  const Code& lit = *lit_code_;
  const Code& dist = *dist_code_;
  const std::uint16_t* const lit_fast = lit.fast.data();
  const std::uint16_t* const dist_fast = dist.fast.data();
  const std::uint8_t* const data = buf_.data();
  const std::uint64_t end_bits = std::uint64_t{have_} * 8;
  constexpr std::uint64_t fast_mask = (1u << k_fast_bits) - 1;
  std::uint64_t bit = bit_;
  std::uint64_t output = output_;
  std::uint64_t symbols = symbols_;
  // Writes the locals back to the members; each return has to go through it, or run() would
  // continue from an old position.
  const auto done = [&](bool ok) {
    bit_ = bit;
    output_ = output;
    symbols_ = symbols;
    return ok;
  };
  while (bit <= stop_bits) {
    std::uint64_t v = 0;
    std::memcpy(&v, data + (bit >> 3), sizeof v);  // little-endian: the stream's bit order
    v >>= bit & 7;
    int symbol = 0;
    std::uint16_t entry = lit_fast[v & fast_mask];
    if (entry != 0 && entry != k_long) {
      const unsigned used = entry & 15u;
      symbol = entry >> 4;
      // A literal leaves at least 46 bits: a second one (or its length) may follow unloaded.
      if (symbol < 256) {
        ++output;
        ++symbols;
        bit += used;
        if ((final && bit > end_bits) || bit > stop_bits) continue;
        v >>= used;
        entry = lit_fast[v & fast_mask];
        // Anything but a short literal is left unread for the next round, which loads fresh bits.
        if (entry == 0 || entry == k_long || (entry >> 4) >= 256) continue;
        ++output;
        ++symbols;
        bit += entry & 15u;
        if (final && bit > end_bits) return done(fail("the compressed stream is cut short"));
        continue;
      }
      bit += used;
    } else {
      // decode() works on the member, so the position is handed over and fetched back around the
      // call.
      bit_ = bit;
      symbol = decode(lit);
      bit = bit_;
      if (symbol < 0) return done(fail("a literal/length code is invalid"));
      if (symbol < 256) {
        ++output;
        ++symbols;
        if (final && bit > end_bits) return done(fail("the compressed stream is cut short"));
        continue;
      }
    }
    if (symbol == 256) {
      // The position isn't checked against the end here; run() does that after the return.
      stage_ = last_block_ ? Stage::done : Stage::header;
      return done(true);
    }
    const int l = symbol - 257;
    // Catches symbols 286 and 287 of the fixed code, which have no length.
    if (l >= 29) return done(fail("a literal/length code is invalid"));
    std::uint64_t w = 0;
    std::memcpy(&w, data + (bit >> 3), sizeof w);
    w >>= bit & 7;
    const std::uint32_t length = k_length_base[l] + static_cast<std::uint32_t>(w & ((1u << k_length_extra[l]) - 1));
    bit += k_length_extra[l];
    w >>= k_length_extra[l];
    int d = -1;
    const std::uint16_t dentry = dist_fast[w & fast_mask];
    if (dentry != 0 && dentry != k_long) {
      d = dentry >> 4;
      bit += dentry & 15u;
    } else if (dentry == k_long) {
      bit_ = bit;
      d = decode(dist);
      bit = bit_;
    }
    if (d < 0 || d >= 30) return done(fail("a distance code is invalid"));
    std::memcpy(&w, data + (bit >> 3), sizeof w);
    w >>= bit & 7;
    const std::uint32_t distance = k_distance_base[d] + static_cast<std::uint32_t>(w & ((1u << k_distance_extra[d]) - 1));
    bit += k_distance_extra[d];
    // A match may only copy bytes already counted: after 10 bytes of output, distance 10 is fine
    // and 11 is not.
    if (distance > output) return done(fail("a distance reaches back before the start"));
    output += length;
    ++symbols;
    if (final && bit > end_bits) return done(fail("the compressed stream is cut short"));
  }
  // Reached when the input margin is used up within a block: stage_ stays coded, and run() takes
  // that as a sign to stop.
  return done(true);
}

// Counts the stored bytes that have arrived and skips them. Returns false while some are still to
// come; a block of length 0 ends at once.
bool DeflateCheck::skip_stored() {
  const std::size_t at = static_cast<std::size_t>(bit_ >> 3);
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(stored_left_, have_ - std::min(at, have_)));
  bit_ += std::uint64_t{n} * 8;
  output_ += n;
  stored_left_ -= n;
  if (stored_left_ != 0) return false;
  stage_ = last_block_ ? Stage::done : Stage::header;
  return true;
}

// Advances as far as the input allows. Without final it stops while a whole header or symbol might
// not be in yet; with final it goes on to the last bit. False means refused; true can also mean
// that more input is needed.
bool DeflateCheck::run(bool final) {
  for (;;) {
    const std::uint64_t total = std::uint64_t{have_} * 8;
    if (stage_ == Stage::done) break;
    if (stage_ == Stage::header) {
      if (final ? bit_ >= total : total < bit_ + k_header_bits) break;
      if (!read_header()) return false;
    } else if (stage_ == Stage::stored) {
      if (bit_ > total) break;
      if (!skip_stored()) break;
    } else {
      // The check also keeps total - k_symbol_bits below from wrapping around.
      if (final ? bit_ >= total : total < bit_ + k_symbol_bits + 1) break;
      if (!decode_symbols(final ? total - 1 : total - k_symbol_bits, final)) return false;
      if (stage_ == Stage::coded) break;
    }
    if (bit_ > total) return fail("the compressed stream is cut short");
  }
  // Forget what has been read, now and then.
  const std::size_t read = static_cast<std::size_t>(bit_ >> 3);
  // Erasing moves the rest of the buffer, so it waits for 64 KiB. Whole bytes go and the bit
  // offset stays: bit_ 524291 is byte 65536 plus 3 bits and becomes 3.
  if (read >= 64 * 1024 && read <= have_) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(read));
    have_ -= read;
    bit_ -= std::uint64_t{read} * 8;
  }
  return true;
}

bool DeflateCheck::add(std::span<const std::uint8_t> bytes) {
  if (*refusal_ != '\0') return false;
  // Cuts off the zero padding from the last call, which would otherwise end up between the old
  // bytes and the new.
  buf_.resize(have_);
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  have_ += bytes.size();
  buf_.resize(have_ + 8, 0);
  return run(false);
}

// output is the inflated length the caller got elsewhere, and trailer the number of bytes that
// must follow the stream.
bool DeflateCheck::finish(std::uint64_t output, std::size_t trailer) {
  if (*refusal_ != '\0' || !run(true)) return false;
  if (stage_ != Stage::done) return fail("the compressed stream is cut short");
  // The last block may end inside a byte: bit_ 83 gives end 11, and with a trailer of 8 have_ must
  // be exactly 19.
  const std::uint64_t end = (bit_ + 7) >> 3;
  if (end + trailer != have_) return fail("data follows the compressed stream");
  if (output != output_) return fail("the inflaters disagree on the stream's length");
  return true;
}

}  // namespace morvel::covers
