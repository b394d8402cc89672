/*
 * Splits an absolute target into authority and path, and passes other targets through with no
 * authority set.
 */
#include "http/target.hpp"

#include "http/headers.hpp"

namespace morvel::http {

std::optional<OriginForm> origin_form(std::string_view target) {
  std::string_view rest;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
      rest = target.substr(scheme.size());
      break;
    }
  }
  if (rest.empty()) {
    if (target.starts_with('/') || target == "*" || target.find("://") == std::string_view::npos) return OriginForm{std::string(target), {}};
    return std::nullopt;  // a scheme this server doesn't speak
  }
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  const std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string path;
  path.reserve(after.size() + 1);
  if (!after.starts_with('/')) path += '/';
  path += after;
  return OriginForm{std::move(path), std::string(authority)};
}

}  // namespace morvel::http
