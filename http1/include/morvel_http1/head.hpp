#pragma once
// Reading the head of an HTTP/1 message (a request's or an answer's) into a Beast parser, with
// whatever deadline the caller has set on the stream: the body's first bytes stay in the buffer.

#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

namespace morvel::http1 {

// Feeds `parser` from `buffer` (a pipelined head may be there already), reading more from `stream`
// `chunk` bytes at a time, until the head is complete. The caller bounds the time: a deadline on the
// stream, or a timer of its own that closes it. With `ended`, the stream's end has been read already
// and nothing more is read. Errors: end_of_stream when the stream ended before the head's first
// byte, partial_message when it ended within the head, the parser's error for a head that can't be
// read (header_limit for one too long), else the read's own.
template <class Stream, class Parser>
boost::asio::awaitable<boost::system::error_code> read_head(Stream& stream, boost::beast::flat_buffer& buffer,
                                                            Parser& parser, std::size_t chunk, bool ended = false) {
  namespace http = boost::beast::http;
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser.is_header_done()) co_return ec;
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    if (ended) co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(chunk),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof || (!ec && n == 0)) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      boost::system::error_code eof;
      parser.put_eof(eof);
      co_return eof ? eof : http::error::partial_message;
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// The answer to a head the parser refused: 431 for one past the head limit, else 400.
inline boost::beast::http::status bad_head_status(const boost::system::error_code& ec) {
  return ec == boost::beast::http::error::header_limit ? boost::beast::http::status::request_header_fields_too_large
                                                       : boost::beast::http::status::bad_request;
}

}  // namespace morvel::http1
