#pragma once
// A request's body, read from its connection only when the handler asks for it (with a
// "100 Continue" first to a client that waits for one), up to the body limit.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/connection.hpp"
#include "http/request.hpp"

namespace morvel::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

class BodyReader final : public BodySource {
 public:
  BodyReader(Connection& c, beast::flat_buffer& buffer, RequestParser& parser, const ServerOptions& o)
      : c_(c), buffer_(buffer), parser_(parser), options_(o) {}

  asio::awaitable<std::string> read() override;

 private:
  Connection& c_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const ServerOptions& options_;
};

}  // namespace morvel::http
