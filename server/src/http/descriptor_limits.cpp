// How many connections the server keeps open, from the process's descriptor limit.

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>

#include "http/server.hpp"

namespace morvel::http {

std::size_t default_max_connections() {
  constexpr std::size_t k_most = 1000;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return k_most;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  return std::clamp<std::size_t>(descriptors > 64 ? (descriptors - 64) / 2 : 0, 8, k_most);
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the cap follows whatever limit holds
}

}  // namespace morvel::http
