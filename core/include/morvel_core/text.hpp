#pragma once
// Unicode text helpers on ICU, shared by every module. All texts are UTF-8 std::strings.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvel_core::text {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as text, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Full Unicode lower-casing and case folding (locale-independent).
std::string to_lower(std::string_view s);
std::string case_fold(std::string_view s);

// ASCII-only case changes; other bytes are left alone.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Code point classes (Unicode White_Space, letters, decimal digits, alphanumerics).
bool is_space(char32_t c);
bool is_letter(char32_t c);
bool is_digit(char32_t c);
bool is_alnum(char32_t c);

// Decodes UTF-8 into code points (ill-formed sequences become U+FFFD) and encodes them back.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);

// White space (Unicode White_Space) removed from both ends / from the start / from the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The words of s separated by Unicode white space; no empty words.
std::vector<std::string_view> split_whitespace(std::string_view s);

// True when s contains a NUL byte (texts with one are refused wherever they name a file).
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace morvel_core::text
