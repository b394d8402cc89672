/*
 * Sends the head first, then the body as compressed chunks, then the zero-length chunk that tells
 * the client the body is complete; a HEAD request ends after the head, with no chunk at all.
 */
#include "http/compressed_response.hpp"

#include <optional>

#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>

namespace morvel::http {

asio::awaitable<void> write_compressed_response(Connection& c, bhttp::response_header<>&& h, std::string_view body,
                                                Coding coding, bool head, bool keep_alive, const ServerOptions& o) {
  co_await write_head_only(c, std::move(h), std::nullopt, true, keep_alive, o);
  if (head) co_return;
  ChunkWriter writer(c, true, o);
  co_await write_compressed(writer, body, coding);
  co_await asio::async_write(c.writer.timed(o), bhttp::make_chunk_last(), asio::use_awaitable);
}

}  // namespace morvel::http
