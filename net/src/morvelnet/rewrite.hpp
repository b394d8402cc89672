#pragma once
// What the relay does to the head of each request and answer: the framing checks that keep an
// ambiguous request from reaching the server, and the rewrite that replaces whatever identity a
// caller claimed with the one its tailnet address really has.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "morvelnet/node.hpp"

namespace morvelnet {

namespace http = boost::beast::http;

// The header that carries the relay's secret to the server.
inline constexpr std::string_view k_secret_header = "Morvel-Relay-Secret";
// Beside it, the logouts this run had begun when the caller's identity was looked up: the server
// believes the identity only while that is the number of logouts it wrote.
inline constexpr std::string_view k_logouts_header = "Morvel-Relay-Logouts";

// Why a request head must be refused with 400 (and its connection closed), or none. Refused: a
// Content-Length beside a Transfer-Encoding, a Transfer-Encoding other than one "chunked",
// Content-Length values that are not digits or disagree, a missing or repeated Host in HTTP/1.1, a
// target that is not a path (or "*" for OPTIONS).
std::optional<std::string> framing_problem(const http::request_header<>& head);

struct RewriteInput {
  boost::asio::ip::address caller;   // the caller's tailnet address
  bool tls = false;                  // arrived on port 443
  std::optional<Identity> identity;  // who the caller is, when known
  std::string_view secret;           // the relay's secret; empty: none is sent
  std::uint64_t logouts = 0;         // logouts begun when the identity was looked up
};

// The upstream target: the base path joined with the incoming path, the query carried over.
std::string join_target(std::string_view base_path, std::string_view target);

// The longest identity header value the relay passes on (the server reads far less); a longer login
// or display name can't be carried (see carries), a longer picture address is left out.
inline constexpr std::size_t k_identity_value_limit = 32 * 1024;

// Whether the identity's login and display name fit in a request's headers.
bool carries(const Identity& identity);

// Rewrites the fields of a request going to the upstream (hop-by-hop headers already removed):
// forwarding headers, identity headers, the relay secret.
void rewrite(http::fields& fields, const RewriteInput& in);

}  // namespace morvelnet
