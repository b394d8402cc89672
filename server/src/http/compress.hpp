#pragma once
// JSON answers compressed for the clients that accept it: gzip or brotli, chosen from the
// request's Accept-Encoding, and written piece by piece as the chunks of a chunked body, so that
// neither a compressed copy of the whole body nor a second copy of it is ever held.

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/response.hpp"

namespace morvel::http {

enum class Coding { identity, gzip, brotli };

// The weight in thousandths that an Accept-Encoding header gives `coding`: its own "q" (1 when it
// has none), else that of "*", else 0.
int coding_weight(std::string_view accept_encoding, std::string_view coding);

// Bodies up to this many bytes go as they are: compressing them saves less than it costs.
inline constexpr std::size_t k_compress_above = 1024;

// How to send `res`. A JSON body over k_compress_above bytes varies with Accept-Encoding (the
// answer says so in Vary); it is compressed with brotli, else gzip, whichever the header weighs
// more (brotli on a tie), when the header accepts one and the client takes a chunked body
// (`chunks`: HTTP/1.1). Anything else (files, images, audio, event streams, the client's own files,
// an answer with an ETag or an encoding of its own) goes as it is. Adds the headers the choice
// needs to `res`.
Coding choose_coding(Response& res, std::optional<std::string_view> accept_encoding, bool chunks);

// Writes `body` compressed with `coding` to `out`, one chunk at a time; a large body is compressed
// piece by piece on the blocking pool, between the writes.
boost::asio::awaitable<void> write_compressed(BodyWriter& out, std::string_view body, Coding coding);

}  // namespace morvel::http
