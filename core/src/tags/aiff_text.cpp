/*
 * Walks the chunk headers of an AIFF file with its own running offset and reads the bodies of text
 * chunks alone, so the audio data is stepped over by arithmetic. Its reads go through read_at,
 * which leaves the position TagLib uses where it was.
 */
#include "tags/aiff_text.hpp"

#include <cstdint>

#include "morvel_core/text.hpp"

namespace morvel_core::tags::detail {

namespace {

constexpr std::size_t max_text = 64 * 1024;
constexpr int max_chunks = 4096;

std::uint32_t be32(const std::string& b, std::size_t at) {
  const auto* u = reinterpret_cast<const unsigned char*>(b.data() + at);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::string chunk_text(std::string bytes) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  if (text::is_valid_utf8(bytes)) return bytes;
  std::string out;
  for (const char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace

AiffText read_aiff_text(const FdStream& stream) {
  AiffText found;
  const std::string form = stream.read_at(0, 12);
  if (form.size() < 12 || form.compare(0, 4, "FORM") != 0 ||
      (form.compare(8, 4, "AIFF") != 0 && form.compare(8, 4, "AIFC") != 0)) {
    return found;
  }
  const long end = stream.size();
  long offset = 12;
  for (int i = 0; i < max_chunks && offset + 8 <= end; ++i) {
    const std::string head = stream.read_at(offset, 8);
    if (head.size() < 8) break;
    const std::string id = head.substr(0, 4);
    const long size = static_cast<long>(be32(head, 4));
    std::optional<std::string>* slot = nullptr;
    if (id == "NAME") slot = &found.name;
    if (id == "AUTH") slot = &found.author;
    // A later NAME or AUTH replaces an earlier one, whereas the first ANNO stays.
    if (id == "ANNO" && !found.annotation) slot = &found.annotation;
    if (slot != nullptr) {
      const auto length = static_cast<std::size_t>(size) < max_text ? static_cast<std::size_t>(size) : max_text;
      *slot = chunk_text(stream.read_at(offset + 8, length));
    }
    // A body of odd length is followed by a pad byte that its size leaves out: a chunk of size 5
    // at offset 12 puts the next header at 12 + 8 + 5 + 1 = 26.
    offset += 8 + size + (size & 1);
  }
  return found;
}

}  // namespace morvel_core::tags::detail
