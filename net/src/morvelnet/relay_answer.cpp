// Step 4 of a relayed request: the server's answer to the caller, and the caller's unread body after
// it. The answer's head goes out with the body bytes that came with it in one write (a head without
// them goes out alone at once: an event stream may stay quiet for a long time); the rest passes on
// as it comes. Each wait for the server may take `answer`, each for the caller `write`.

#include <array>
#include <tuple>

#include "morvel_http1/message.hpp"
#include "morvelnet/relay_connection.hpp"
#include "morvelnet/rewrite.hpp"

namespace morvelnet::relay {
namespace {

constexpr std::uint64_t k_splice_from = 256 * 1024;  // bodies this long pass through a pipe

// The upstream's answer head as it goes to the caller; sets close when the caller's connection must
// end after this answer.
http::response<http::buffer_body> caller_response(const ResponseParser& up, unsigned caller_version, bool has_body,
                                                  bool& close) {
  const auto& head = up.get();
  http::response<http::buffer_body> out;
  out.result(head.result_int());
  out.reason(head.reason());
  out.version(caller_version < 11 ? 10 : 11);
  for (const auto& f : head) out.insert(f.name_string(), f.value());
  http1::strip_hop_by_hop(out.base());
  if (has_body) {
    out.erase(http::field::content_length);
    if (up.content_length()) {
      out.content_length(*up.content_length());
    } else if (out.version() == 11) {
      out.chunked(true);
    } else {
      close = true;  // an HTTP/1.0 caller learns the end of the body from the connection's end
    }
  }
  out.keep_alive(!close);
  return out;
}

}  // namespace

template <class Stream>
asio::awaitable<After> Session<Stream>::relay_answer(RequestParser& rp, ResponseParser& answer, bool keep,
                                                     bool body_left) {
  const auto version = rp.get().version();
  const bool is_head = rp.get().method() == http::verb::head;
  const unsigned code = answer.get().result_int();
  const bool has_answer_body = !is_head && code != 204 && code != 304;
  bool close = !keep;
  if (body_left && keep_after_drain(rp)) close = false;
  auto res = caller_response(answer, version, has_answer_body, close);
  http::response_serializer<http::buffer_body> ws{res};
  bool complete = false;
  if (!has_answer_body) {
    head_out_.clear();
    take_head(ws, head_out_);
    if (co_await to_caller(asio::buffer(head_out_))) {
      up_.drop();
      co_return After::close;
    }
    complete = answer.is_done();
  } else if (answer.content_length()) {
    if (!co_await pass_sized_body(ws, *answer.content_length())) {
      up_.drop();  // the caller left or stopped reading, or the server broke off
      co_return After::close;
    }
    complete = true;
  } else {
    if (!co_await pass_framed_body(answer, res, ws)) {
      up_.drop();
      co_return After::close;
    }
    complete = answer.is_done();
  }
  // A server that answered without taking the body expects it or the connection's end: ended.
  if (complete && answer.keep_alive() && !continue_refused_) {
    up_.reused = true;
    up_.last_used = Clock::now();
  } else {
    up_.drop();
  }
  continue_refused_ = false;
  if (!close && body_left && !co_await drain_body(rp)) close = true;
  co_return close ? After::close : After::next;
}

// A body of known length: its bytes pass on as they are. A long one to a plain caller goes through a
// pipe, inside the kernel; otherwise through a piece of memory.
template <class Stream>
asio::awaitable<bool> Session<Stream>::pass_sized_body(http::response_serializer<http::buffer_body>& ws,
                                                       std::uint64_t length) {
  head_out_.clear();
  take_head(ws, head_out_);
  const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(up_.buffer.size(), length));
  std::optional<CallerWatch> watch;
  if (here < length) watch.emplace(sock_, up_);
  const std::array<asio::const_buffer, 2> first{asio::buffer(head_out_), asio::buffer(up_.buffer.data(), here)};
  if (co_await to_caller(first)) co_return false;
  up_.buffer.consume(here);
  std::uint64_t left = length - here;
  if constexpr (k_plain) {
    if (left >= k_splice_from && pipe_.open()) {
      const bool ok = co_await splice_body(*up_.stream, sock_, pipe_, left, deadline_, limits_.answer, limits_.write);
      pipe_.close();
      co_return ok;
    }
  }
  // (A body that came whole with its head, as most do, needs no piece: none is made.)
  while (left > 0) {
    auto& piece = piece_for(left);
    deadline_.set(Step::upstream, limits_.answer);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
    auto [rec, n] = co_await up_.stream->async_read_some(asio::buffer(piece.data(), want), use_tuple);
    if (rec) co_return false;
    left -= n;
    if (co_await to_caller(asio::buffer(piece.data(), n))) co_return false;
  }
  co_return true;
}

// A chunked body (or one that ends with the server's connection): decoded piece by piece and framed
// again for the caller, each piece passed on as soon as it arrived.
template <class Stream>
asio::awaitable<bool> Session<Stream>::pass_framed_body(ResponseParser& answer, http::response<http::buffer_body>& res,
                                                        http::response_serializer<http::buffer_body>& ws) {
  std::optional<CallerWatch> watch;
  watch.emplace(sock_, up_);
  auto& piece = piece_for(answer.content_length());
  // Beast reads no more than the buffer's free room (at least 512 bytes): a buffer shrunk while the
  // connection was idle would pass a long answer on 512 bytes at a time.
  up_.buffer.reserve(piece.size());
  for (bool first = true;; first = false) {
    std::size_t got = 0;
    if (!answer.is_done() && (!first || up_.buffer.size() > 0)) {
      answer.get().body().data = piece.data();
      answer.get().body().size = piece.size();
      deadline_.set(Step::upstream, limits_.answer);
      auto [rec, rn] = co_await http::async_read_some(*up_.stream, up_.buffer, answer, use_tuple);
      // Part of the answer went out already (or the caller left): all the caller can learn is the
      // connection's end.
      if (rec && !ignorable(rec)) co_return false;
      got = piece.size() - answer.get().body().size;
    }
    const bool last = answer.is_done();
    if (got == 0 && !last && !first) continue;
    res.body().data = got ? piece.data() : nullptr;
    res.body().size = got;
    res.body().more = !last;
    error_code wec;
    deadline_.set(Step::caller, limits_.write);
    if (first && got == 0 && !last) {
      std::tie(wec, std::ignore) = co_await http::async_write_header(caller_, ws, use_tuple);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(caller_, ws, use_tuple);
    }
    // The caller left or stopped reading: the server sees its connection close.
    if (wec && !ignorable(wec)) co_return false;
    if (last) co_return true;
  }
}

// A caller that asked to be told before sending its body may never send it after a refusal: its
// connection ends instead.
template <class Stream>
bool Session<Stream>::keep_after_drain(const RequestParser& rp) const {
  return http1::drainable(rp) && rp.get().keep_alive();
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::drain_body(RequestParser& rp) {
  if (!keep_after_drain(rp)) co_return false;
  auto& piece = piece_for(rp.content_length());
  while (!rp.is_done()) {
    const auto ec = co_await read_piece(rp, piece);
    if (ec && !ignorable(ec)) co_return false;
  }
  co_return true;
}

template asio::awaitable<After> Session<tcp::socket>::relay_answer(RequestParser&, ResponseParser&, bool, bool);
template asio::awaitable<After> Session<TlsStream>::relay_answer(RequestParser&, ResponseParser&, bool, bool);
template asio::awaitable<bool> Session<tcp::socket>::drain_body(RequestParser&);
template asio::awaitable<bool> Session<TlsStream>::drain_body(RequestParser&);

}  // namespace morvelnet::relay
