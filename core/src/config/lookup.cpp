// Small lookups on the validated configuration and the value checks they rest on.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "morvel_core/config.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::config {
namespace {

// The non-empty components of a path ("/a//b/" gives "/", "a", "b").
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  // A trailing slash makes the iterator yield an empty last component, which would keep "/a/" from
  // matching as a prefix of "/a/b".
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

// Accepts digits alone, from 0 to 65535; signs and spaces are refused, while leading zeros pass
// ("00080" gives 80). The five-character cap keeps the sum at 99999 or less, so it can't overflow
// before the range test.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// An IPv6 address needs the brackets to set its own colons apart from the port's.
std::string SocketAddress::to_string() const {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // inet_pton reads a C string and would stop at a NUL, ignoring whatever follows it in the host.
  if (text::has_nul(text)) return std::nullopt;
  SocketAddress addr;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bracket must be followed directly by a colon. For "[::1]:80" close is 4, the host is
    // "::1" and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    addr.v6 = true;
  } else {
    // Without brackets the host has to be IPv4: "::1:80" splits into "::1" and "80" and then fails
    // in inet_pton, as does a name such as "localhost".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  const auto p = parse_port(port);
  if (!p) return std::nullopt;
  addr.port = *p;
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.v6) {
    in6_addr a{};
    // Converting to binary and back gives one spelling per address, so "0:0:0:0:0:0:0:1" is stored
    // as "::1".
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1 || !inet_ntop(AF_INET6, &a, buf, sizeof buf)) return std::nullopt;
  } else {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1 || !inet_ntop(AF_INET, &a, buf, sizeof buf)) return std::nullopt;
  }
  addr.ip = buf;
  return addr;
}

// Checks a single label: dots are refused, so a full domain name fails.
bool valid_hostname(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Compares whole components, so "/music/in" is a prefix of "/music/in/a.mp3" but not of
// "/music/inbox". The comparison is textual: ".." and symbolic links are not resolved.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  const auto a = components(path);
  const auto b = components(prefix);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

std::filesystem::path Config::dir() const {
  // A bare file name has an empty parent, which stands for the current directory.
  const auto parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// keep_to must hold a value before this is called, since it is dereferenced first. The reference
// points into folders and lasts while that list is unchanged.
const Folder& Config::keep_folder() const {
  const auto* f = folder(*inbox.keep_to);
  if (!f || f->role != Role::library) throw std::logic_error("validated: keep_to names a library folder");
  return *f;
}

// The name must match exactly, case included. Null means no such folder.
const Folder* Config::folder(std::string_view name) const {
  const auto it = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.name == name; });
  return it == folders.end() ? nullptr : &*it;
}

// The first match in list order wins, so with nested folders the order of the list decides.
const Folder* Config::folder_of(const std::filesystem::path& path) const {
  const auto it = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return path_starts_with(path, f.path); });
  return it == folders.end() ? nullptr : &*it;
}

// An empty list allows nobody. Upper and lower case ASCII letters count as equal.
bool Config::is_login_allowed(std::string_view login) const {
  return std::any_of(auth.allowed_logins.begin(), auth.allowed_logins.end(),
                     [&](const std::string& allowed) { return text::iequals_ascii(allowed, login); });
}

}  // namespace morvel_core::config
