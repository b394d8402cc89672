#pragma once
// Rules about HTTP/1 messages that the server's sessions and the relay apply alike: when a client
// waits for "100 Continue", which unread request bodies are read and dropped so that the connection
// can stay open, and which header fields belong to one connection only.

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

namespace morvel::http1 {

namespace http = boost::beast::http;

// The interim answer that tells a waiting client to send its body.
inline constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";

// The longest unread request body that is read and dropped after the answer to keep the connection;
// a longer one (or one of unknown length) closes it.
inline constexpr std::uint64_t k_drain_limit = 64 * 1024;

// Whether the client waits for "100 Continue" before it sends its body: "Expect: 100-continue" (any
// letter case) from an HTTP/1.1 client. An HTTP/1.0 client is never sent an interim answer.
bool expects_continue(const http::request_header<>& head);

// Whether the body the parser hasn't read yet may be read and dropped after the answer, keeping the
// connection: its length is announced and at most k_drain_limit, and the client didn't wait for a
// "100 Continue" (it may never send a body it was not asked for, and what it sends next would be
// read as that body).
template <class Body>
bool drainable(const http::request_parser<Body>& parser) {
  const auto length = parser.content_length();
  return !parser.is_done() && length && *length <= k_drain_limit && !expects_continue(parser.get().base());
}

// The comma-separated members of every field of that name, white space trimmed, empty ones kept.
std::vector<std::string_view> list_members(const http::fields& fields, http::field name);

// Removes the hop-by-hop fields (Connection, Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding,
// Upgrade) and those that Connection names, except Host.
void strip_hop_by_hop(http::fields& fields);

}  // namespace morvel::http1
