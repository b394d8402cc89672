#pragma once
// The relay's upstream: the Tavernel server, reached over plain HTTP on this computer only.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace morvelnet {

struct Upstream {
  std::string base_path;  // the URL's path, joined in front of every relayed path ("" or "/x")
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // tried in order
  // The server's Unix socket for the helper; when set, the only way to it (the server counts the
  // connections that come that way as the relay's).
  std::string socket;
};

// An "--upstream" that can't be used; the text says why.
class UpstreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses "--upstream": "http://" and a loopback host (127.0.0.0/8, [::1] or localhost) with an
// optional port and path. Throws UpstreamError for anything else.
Upstream parse_upstream(const std::string& url);

}  // namespace morvelnet
