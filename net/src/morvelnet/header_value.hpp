#pragma once

#include <string>
#include <string_view>

namespace morvelnet {

// A text made safe for an HTTP header value: unchanged when every character is printable ASCII (or a
// horizontal tab), else RFC 2047 encoded words in the "Q" encoding with the charset "utf-8", each
// at most 75 characters, separated by single spaces, never splitting a character. A byte that is not
// UTF-8 counts as a character of its own.
std::string headerValue(std::string_view text);

}  // namespace morvelnet
