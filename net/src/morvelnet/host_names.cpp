/*
 * Builds the list of names a request may carry as its Host and matches incoming values against it.
 * update() and accepts() bring both sides to the same form, so the match is a plain string
 * comparison. A list is replaced whole and never changed once published, which lets accepts()
 * search it without holding the mutex.
 */
#include "morvelnet/host_names.hpp"

#include <boost/asio/ip/address.hpp>

#include "morvelnet/backend.hpp"

namespace morvelnet {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void HostNames::update(const NodeStatus& status) {
  if (!status.self) return;
  auto names = std::make_shared<Names>();
  std::string full = lower(status.self->dns_name);
  if (full.ends_with('.')) full.pop_back();
  if (!full.empty()) {
    names->hosts.push_back(full);
    // "box.example.net" also adds "box"; a full name without a dot is listed once.
    const auto dot = full.find('.');
    if (dot != std::string::npos && dot > 0) names->hosts.push_back(full.substr(0, dot));
  }
  names->full = full;
  for (const auto& text : status.self->addresses) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(text, ec);
    if (ec) continue;
    names->hosts.push_back(address.is_v6() ? "[" + address.to_string() + "]" : address.to_string());
  }
  const std::lock_guard lock(mutex_);
  names_ = std::move(names);
}

bool HostNames::accepts(std::string_view host) const {
  // The port, when there is one, comes after the last colon that is not inside brackets.
  const auto close = host.rfind(']');
  const auto colon = host.rfind(':');
  // "box:8080" is split at its colon, while in "[fd00::1]" the last colon lies before the bracket
  // and the value stays whole.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    host = host.substr(0, colon);
  }
  std::string h = lower(host);
  if (h.empty()) return false;
  if (h.ends_with('.') && h.front() != '[') h.pop_back();
  if (h.front() == '[') {
    // An IPv6 address in its usual text form, however the caller wrote it.
    boost::system::error_code ec;
    // For a lone "[" the length wraps to a huge count, substr() gives an empty text and the parse
    // fails. Parsing and printing again makes "[FD00:0::1]" equal to the listed "[fd00::1]".
    const auto address = boost::asio::ip::make_address_v6(h.substr(1, h.size() - 2), ec);
    if (ec || !h.ends_with(']')) return false;
    h = "[" + address.to_string() + "]";
  }
  std::shared_ptr<const Names> names;
  {
    const std::lock_guard lock(mutex_);
    names = names_;
  }
  for (const auto& n : names->hosts) {
    if (n == h) return true;
  }
  return false;
}

std::string HostNames::full_name() const {
  const std::lock_guard lock(mutex_);
  return names_->full;
}

std::vector<std::string> HostNames::list() const {
  const std::lock_guard lock(mutex_);
  return names_->hosts;
}

}  // namespace morvelnet
