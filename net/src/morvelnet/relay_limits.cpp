/*
 * Builds the relay's limits from a text of name=value pairs, then fits the connection count to the
 * descriptors this process may open. Pairs are applied to a copy of the base, so a refused one
 * costs only itself. The descriptor bound comes last, so no pair can lift the count above it.
 */
#include "morvelnet/relay_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "morvelnet/log.hpp"

namespace morvelnet {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Raises the soft descriptor limit towards the hard one (up to 4,096) and gives what holds.
std::size_t descriptors() {
  // Raising the soft limit up to the hard one needs no privilege; a soft limit already above 4,096
  // is kept and returned whole.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? 4096 : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

RelayLimits parse_limits(std::string_view text, RelayLimits base, std::vector<std::string>& problems) {
  RelayLimits l = base;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view pair = trim(text.substr(0, comma));
    // Cut off before the checks, so each continue below still moves on.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view name = trim(pair.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(pair.substr(eq + 1));
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // A number too big for 64 bits fails through ec, trailing text as in 10s through end; the
    // ceiling is a day in milliseconds.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n == 0 || n > 86'400'000) {
      problems.push_back("\"" + std::string(pair) + "\": not a whole number from 1");
      continue;
    }
    const RelayLimits::ms d{static_cast<std::int64_t>(n)};
    // server_idle_ms can only lower upstream_idle: 60,000 gives 40,000, while 90,000 leaves the
    // default 50,000.
    if (name == "idle_ms") l.idle = d;
    else if (name == "head_ms") l.head = d;
    else if (name == "body_ms") l.body = d;
    else if (name == "answer_ms") l.answer = d;
    else if (name == "write_ms") l.write = d;
    else if (name == "connect_ms") l.connect = d;
    else if (name == "handshake_ms") l.handshake = d;
    else if (name == "upstream_idle_ms") l.upstream_idle = d;
    else if (name == "server_idle_ms") l.upstream_idle = std::min(l.upstream_idle, d * 2 / 3);
    else if (name == "connections") l.connections = n;
    else if (name == "per_peer") l.per_peer = n;
    else problems.push_back("\"" + std::string(name) + "\": no such limit");
  }
  return l;
}

RelayLimits limits_from_environment() {
  std::vector<std::string> problems;
  const char* text = std::getenv(k_limits_env);
  RelayLimits l = parse_limits(text ? text : "", RelayLimits{}, problems);
  for (const auto& p : problems) log(std::string(k_limits_env).append(": ").append(p));
  const std::size_t fds = descriptors();
  // With 1,024 descriptors this gives 480, which cuts the default 512. The test keeps the unsigned
  // subtraction from wrapping.
  const std::size_t room = fds > 64 ? (fds - 64) / 2 : 1;
  l.connections = std::max<std::size_t>(1, std::min(l.connections, room));
  return l;
}

}  // namespace morvelnet
