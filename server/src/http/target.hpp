#pragma once
// The request target in its two forms that name a resource: the origin form ("/api/me?x=1") and
// the absolute form ("http://host/api/me?x=1"), which a server must take as well and which names
// the site asked for in place of the Host field.

#include <optional>
#include <string>
#include <string_view>

namespace morvel::http {

struct OriginForm {
  std::string target;                    // path and query ("/" when the absolute form had no path)
  std::optional<std::string> authority;  // from the absolute form: the Host it stands for
};

// The target in origin form; nullopt for an absolute form that names no host, or one with user
// information ("http://user@host/"), which is refused rather than taken for a host. Any other
// target (an origin form, "*") is left as it is.
std::optional<OriginForm> origin_form(std::string_view target);

}  // namespace morvel::http
