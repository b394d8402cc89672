/*
 * Wraps morvel_core's decoding and escaping, and walks text by the sequence lengths that
 * utf8_length reports.
 */
#include "morvelnet/text.hpp"

#include "morvel_core/escape.hpp"

namespace morvelnet {

std::size_t utf8_length(std::string_view text, std::size_t i) { return morvel_core::text::utf8_sequence_length(text, i); }

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up fail either way: where char is signed they are negative, so below 0x20,
    // and where it is unsigned they are above 0x7E.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string log_escape(std::string_view text) {
  return morvel_core::text::escape(text, {.controls_as_bytes = true});
}

}  // namespace morvelnet
