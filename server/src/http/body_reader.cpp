/*
 * Reads what is left of a request's body through the connection's parser, and turns a failure into
 * a Rejection: 413 for a body over the limit, 400 for other errors.
 */
#include "http/body_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/rejection.hpp"
#include "morvel_http1/message.hpp"

namespace morvel::http {
namespace body_reading {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void too_large() {
  throw Rejection(413, "Failed to buffer the request body: length limit exceeded");
}
[[noreturn]] void unreadable(const boost::system::error_code& ec) {
  throw Rejection(400, "Failed to buffer the request body: " + ec.message());
}

}  // namespace
}  // namespace body_reading

asio::awaitable<std::string> BodyReader::read() {
  if (!parser_.is_done()) {
    const auto length = parser_.content_length();
    // A declared length over the limit is refused before "100 Continue" goes out, so a waiting
    // client isn't invited to send it.
    if (length && *length > options_.body_limit) body_reading::too_large();
    // A chunked body declares no length; here the parser counts as it reads, and its body_limit
    // error becomes the same 413.
    parser_.body_limit(options_.body_limit);
    if (http1::expects_continue(parser_.get().base())) {
      auto [ec, n] =
          co_await asio::async_write(c_.writer.timed(options_), asio::buffer(http1::k_continue), body_reading::use_tuple);
      if (ec) body_reading::unreadable(ec);
    }
    c_.stream.expires_after(options_.io_timeout);
    auto [ec, n] = co_await boost::beast::http::async_read(c_.stream, buffer_, parser_, body_reading::use_tuple);
    if (ec == boost::beast::http::error::body_limit) body_reading::too_large();
    if (ec) body_reading::unreadable(ec);
  }
  // Moved, not copied: the parser gives its text away.
  co_return std::move(parser_.get().body());
}

}  // namespace morvel::http
