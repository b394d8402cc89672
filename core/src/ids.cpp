#include "morvel_core/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace morvel_core::ids {
namespace {

// Random bytes from the kernel, fetched a block at a time: one system call per 32 ids instead of one
// per id (a scan of a large library makes an id per new file).
class RandomBlock {
 public:
  void take(uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (pos_ == buf_.size()) refill();
      out[i] = buf_[pos_];
      buf_[pos_++] = 0;  // each byte is handed out once
    }
  }

 private:
  void refill() {
    std::size_t got = 0;
    while (got < buf_.size()) {
      const ssize_t r = ::getrandom(buf_.data() + got, buf_.size() - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      got += static_cast<std::size_t>(r);
    }
    pos_ = 0;
  }

  std::array<uint8_t, 512> buf_{};
  std::size_t pos_ = buf_.size();
};

}  // namespace

std::string new_id() {
  thread_local RandomBlock random;
  std::array<uint8_t, 16> raw{};
  random.take(raw.data(), raw.size());
  raw[6] = static_cast<uint8_t>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<uint8_t>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(k_hex[raw[i] >> 4]);
    text.push_back(k_hex[raw[i] & 0x0F]);
  }
  return text;
}

bool is_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace morvel_core::ids
