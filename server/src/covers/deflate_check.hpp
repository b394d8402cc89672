#pragma once
// A raw deflate stream walked the way zlib's inflater reads it, without making its bytes: every
// block header, code set, code, length and distance is checked, and the output is only counted.
// It refuses at least whatever zlib refuses (code sets that are over-subscribed or incomplete,
// more than 286 literal/length or 30 distance codes, bad length repeats, a missing end-of-block
// code, the fixed codes no block may use, distances before the start, stored lengths that don't
// match), so a faster inflater that is laxer about any of these can be trusted only where this
// walk agrees. It is fed as the stream arrives and keeps only the little it hasn't read yet.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvel::covers {

class DeflateCheck {
 public:
  DeflateCheck();

  // More of the stream; false once it is refused.
  bool add(std::span<const std::uint8_t> bytes);
  // The input has ended: true when the final block ended in it, followed by exactly `trailer`
  // bytes (the zlib stream's Adler-32), and the stream makes `output` bytes.
  bool finish(std::uint64_t output, std::size_t trailer);
  // Why it was refused.
  const char* refusal() const { return refusal_; }
  // The bytes the stream makes, so far, and the symbols (literals and lengths) that make them. The
  // walk's cost follows the symbols: with few bytes for each it costs about what a fast inflater
  // saves over zlib.
  std::uint64_t output() const { return output_; }
  std::uint64_t symbols() const { return symbols_; }

  // A canonical Huffman code's decoding table (public for the fixed codes built once).
  struct Code {
    std::vector<std::uint16_t> fast;     // by the next k_fast_bits bits (reversed): symbol << 4 | length
    std::uint16_t count[16] = {};        // codes of each length
    std::vector<std::uint16_t> symbols;  // by length, then by symbol
  };

 private:
  enum class Stage { header, coded, stored, done };

  bool run(bool final);
  bool read_header();
  bool read_dynamic_codes();
  bool decode_symbols(std::uint64_t stop_bits, bool final);
  bool skip_stored();
  int decode(const Code& code);
  std::uint64_t peek() const;
  std::uint32_t take(int n);
  bool fail(const char* why);

  std::vector<std::uint8_t> buf_;  // the unread input, then 8 zero bytes
  std::size_t have_ = 0;           // input bytes in buf_
  std::uint64_t bit_ = 0;          // read position in buf_, in bits
  Stage stage_ = Stage::header;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;
  std::uint64_t output_ = 0;
  std::uint64_t symbols_ = 0;
  Code lit_, dist_;
  const Code* lit_code_ = nullptr;
  const Code* dist_code_ = nullptr;
  bool fixed_ = false;
  const char* refusal_ = "";
};

}  // namespace morvel::covers
