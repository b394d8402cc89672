/*
 * Splits header fields into members and uses them to drop what belongs to a single connection; the
 * check for a waiting client compares its field as a whole.
 */
#include "morvel_http1/message.hpp"

#include <string>

#include <boost/beast/core/string.hpp>

namespace morvel::http1 {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Version 11 stands for HTTP/1.1. An absent field reads as an empty string, which doesn't match.
bool expects_continue(const http::request_header<>& head) {
  return head.version() >= 11 && boost::beast::iequals(head[http::field::expect], "100-continue");
}

std::vector<std::string_view> list_members(const http::fields& fields, http::field name) {
  std::vector<std::string_view> out;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    std::string_view v = it->value();
    // "a, ,b" gives "a", "" and "b"; a field with an empty value gives one empty member.
    for (;;) {
      const auto comma = v.find(',');
      out.push_back(trim(v.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The names are copied into strings before anything is erased, because list_members returns views
// into the fields' own storage and Connection itself is among those removed.
void strip_hop_by_hop(http::fields& fields) {
  // Names listed in Connection are hop-by-hop too, except Host: a caller can't take it away.
  std::vector<std::string> named;
  for (const auto name : list_members(fields, http::field::connection)) {
    if (!name.empty() && !boost::beast::iequals(name, "host")) named.emplace_back(name);
  }
  for (const auto& name : named) fields.erase(name);
  for (const auto f : {http::field::connection, http::field::proxy_connection, http::field::keep_alive,
                       http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
                       http::field::trailer, http::field::transfer_encoding, http::field::upgrade}) {
    fields.erase(f);
  }
}

}  // namespace morvel::http1
