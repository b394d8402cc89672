// Naming around a transfer: free names with a numbered suffix, safe file names, temporary names.

#include <blake3.h>

#include <string>

#include "morvel_core/text.hpp"
#include "morvel_core/transfer.hpp"

namespace morvel_core::transfer {
namespace {

// The longest prefix of `s` of at most `max` bytes that does not end inside a UTF-8 sequence.
std::string_view cut_bytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool mapped_to_dash(char32_t c) {
  return c == U'/' || c == U':' || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

std::string_view trim_dots(std::string_view s) {
  const auto first = s.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of('.') - first + 1);
}

std::string short_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest d;
  blake3_hasher_finalize(&hasher, d.blake3.data(), d.blake3.size());
  return d.hex().substr(0, 16);
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& to) {
  static constexpr std::string_view suffix = ".morvel-tmp";
  const std::string name = to.filename().native();
  std::string temp = "." + name + std::string(suffix);
  if (temp.size() > max_name_bytes) {
    // Too long for the file system: a shortened name, kept apart from others by a digest of the full one.
    const auto hex = short_hex(name);
    const auto keep = max_name_bytes - 2 - hex.size() - suffix.size();
    temp = "." + std::string(cut_bytes(name, keep)) + "~" + hex + std::string(suffix);
  }
  return to.parent_path() / temp;
}

std::filesystem::path with_suffix(const std::filesystem::path& folder, std::string_view name,
                                  const std::function<bool(const std::filesystem::path&)>& taken) {
  auto candidate = folder / std::string(name);
  if (!taken(candidate)) return candidate;

  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  for (std::uint64_t n = 2;; ++n) {
    const auto number = " (" + std::to_string(n) + ")";
    std::string_view s = stem;
    std::string_view e = ext;
    if (s.size() + number.size() + e.size() > max_name_bytes) {
      // The numbered name must still be one the file system can hold.
      e = cut_bytes(e, max_name_bytes - number.size());
      s = text::trim_end(cut_bytes(s, max_name_bytes - number.size() - e.size()));
    }
    candidate = folder / (std::string(s) + number + std::string(e));
    if (!taken(candidate)) return candidate;
  }
}

std::string sanitize_file_name(std::string_view input) {
  std::u32string chars = text::to_u32(input);
  for (auto& c : chars) {
    if (mapped_to_dash(c)) c = U'-';
  }
  const std::string mapped = text::to_utf8(chars);
  const std::string_view trimmed = text::trim(trim_dots(text::trim(mapped)));
  if (trimmed.empty()) return "-";
  if (trimmed.size() <= max_name_bytes) return std::string(trimmed);

  std::string_view stem = trimmed;
  std::string_view ext;
  const auto dot = trimmed.rfind('.');
  if (dot != std::string_view::npos && trimmed.size() - dot - 1 <= 10) {
    stem = trimmed.substr(0, dot);
    ext = trimmed.substr(dot);
  }
  stem = text::trim_end(cut_bytes(stem, max_name_bytes - ext.size()));
  std::string out = std::string(stem) + std::string(ext);
  return out.empty() ? "-" : out;
}

}  // namespace morvel_core::transfer
