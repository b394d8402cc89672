#include "morvelnet/header_value.hpp"

#include "morvelnet/text.hpp"

namespace morvelnet {
namespace {

constexpr std::string_view k_open = "=?utf-8?q?";
constexpr std::string_view k_close = "?=";
constexpr std::size_t k_word_max = 75;

// Sent as it is: printable ASCII (and tabs) that a reader can't take for an encoded word (no "=?")
// and loses nothing of when it trims white space at the ends.
bool plain(std::string_view text) {
  for (const char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  if (text.find("=?") != std::string_view::npos) return false;
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  return text.empty() || (!space(text.front()) && !space(text.back()));
}

// The "Q" form of one character (its bytes).
std::string encode_char(std::string_view bytes) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  if (bytes.size() == 1) {
    const char c = bytes[0];
    if (c == ' ') return "_";
    if (c > 0x20 && c < 0x7F && c != '=' && c != '?' && c != '_') return std::string(1, c);
  }
  std::string out;
  for (const char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    out += '=';
    out += k_hex[u >> 4];
    out += k_hex[u & 0x0F];
  }
  return out;
}

}  // namespace

std::string header_value(std::string_view text) {
  if (plain(text)) return std::string(text);
  std::string out;
  std::string word;
  const auto close_word = [&] {
    if (!out.empty()) out += ' ';
    out += k_open;
    out += word;
    out += k_close;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    const std::size_t len = n == 0 ? 1 : n;
    const std::string piece = encode_char(text.substr(i, len));
    if (!word.empty() && k_open.size() + word.size() + piece.size() + k_close.size() > k_word_max) close_word();
    word += piece;
    i += len;
  }
  if (!word.empty()) close_word();
  return out;
}

}  // namespace morvelnet
