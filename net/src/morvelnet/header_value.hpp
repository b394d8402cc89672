#pragma once

#include <string>
#include <string_view>

namespace morvelnet {

// A text made safe for an HTTP header value, which the server reads back byte for byte: unchanged
// when every character is printable ASCII (or a horizontal tab), it holds no "=?" (which could read
// as an encoded word) and has no white space at its ends (which a reader trims), else RFC 2047
// encoded words in the "Q" encoding with the charset "utf-8", each at most 75 characters, separated
// by single spaces, never splitting a character. A byte that is not UTF-8 counts as a character of
// its own.
std::string header_value(std::string_view text);

}  // namespace morvelnet
