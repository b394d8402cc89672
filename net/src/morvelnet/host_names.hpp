#pragma once
// The names a relayed request may be addressed to: the node's short and full tailnet names and its
// tailnet addresses. A page whose own name resolves to the node (DNS rebinding) sends its own name
// as Host, so anything else is refused before it reaches the server.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvelnet {

struct NodeStatus;

class HostNames {
 public:
  // Takes the names from a status read; a status without the node's own device leaves them as
  // they were.
  void update(const NodeStatus& status);
  // Whether a Host value names the node: one of its names (any letter case, one trailing dot
  // allowed) or addresses (IPv6 in brackets), with or without a port.
  bool accepts(std::string_view host) const;
  // The full name, for telling a caller where Tavernel is ("" before the first status).
  std::string full_name() const;
  // Every accepted name and address as `accepts` compares them (lower case, no trailing dot, an
  // IPv6 address in brackets in its usual form).
  std::vector<std::string> list() const;

 private:
  struct Names {
    std::vector<std::string> hosts;  // lower case, no trailing dot
    std::string full;
  };
  mutable std::mutex mutex_;
  std::shared_ptr<const Names> names_ = std::make_shared<Names>();
};

}  // namespace morvelnet
