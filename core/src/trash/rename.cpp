// A rename that never replaces what lies at the destination.

#include "trash/rename.hpp"

#include "morvel_core/file_calls.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace morvel_core::trash::detail {

std::error_code rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto nul = std::filesystem::path::string_type::npos;
  // c_str() stops at the first NUL, so a path with one inside would rename some other, shorter
  // path.
  if (from.native().find('\0') != nul || to.native().find('\0') != nul)
    return std::make_error_code(std::errc::invalid_argument);
  if (file_calls::rename_no_replace(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::system_category()};
}

bool no_replace_unsupported(std::error_code ec) {
  // The NUL rejection in rename_exclusive carries the generic category, so its EINVAL isn't taken
  // for a file system without this rename; only an errno from the call itself gets past here.
  if (ec.category() != std::system_category()) return false;
  const int e = ec.value();
  return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP;
}

}  // namespace morvel_core::trash::detail
