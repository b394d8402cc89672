/*
 * Builds JSON text by appending to a string. Both line forms pass their values through
 * json_string, which walks the input one UTF-8 sequence at a time and escapes control bytes, so a
 * line feed inside a value can't split the output line. The keys are literals and go out
 * unescaped.
 */
#include "morvelnet/status_line.hpp"

#include "morvelnet/text.hpp"

namespace morvelnet {

std::string json_string(std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      // Skips one byte only, so decoding resumes at the very next one: two stray bytes give two
      // replacement characters.
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += k_hex[c >> 4];
            out += k_hex[c & 0x0F];
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (n == 3 && c == 0xE2 && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which older JavaScript takes for line ends
      // inside a string literal.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string error_line(std::string_view error, std::string_view state) {
  return "{\"error\":" + json_string(error) + ",\"state\":" + json_string(state) + "}";
}

std::string status_line(const Status& status, const std::optional<std::string>& error) {
  std::string out = "{\"state\":" + json_string(status.state);
  const auto member = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    out += json_string(value);
  };
  member("auth_url", status.auth_url);
  member("name", status.name);
  member("ip", status.ip);
  member("login", status.login);
  out += status.https ? ",\"https\":true" : ",\"https\":false";
  // An error that is present but empty is still written, unlike the empty texts above.
  if (error) out += ",\"error\":" + json_string(*error);
  out += '}';
  return out;
}

}  // namespace morvelnet
