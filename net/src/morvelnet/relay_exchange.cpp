// Steps 2 and 3 of a relayed request: the Host check, the server connection (a kept one when still
// fit, else a new one), the request's head as it goes to the server, and its body once the server
// asked for it.

#include "morvel_http1/message.hpp"
#include "morvelnet/relay_connection.hpp"
#include "morvelnet/rewrite.hpp"

namespace morvelnet::relay {
namespace {

constexpr std::string_view k_down_text = "Tavernel isn't running on this computer right now.\n";
constexpr std::string_view k_slow_text = "Tavernel didn't answer in time.\n";

// A failure that shows the server never took the request: its connection had ended before it read
// anything (it closed an idle connection as the request went out).
bool never_received(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// The caller's request head as it goes to the upstream. A request with a body asks the server to
// accept it first, so that a server which refuses it, or whose connection had ended, gets nothing
// of it (and the request can go again on a fresh connection).
UpstreamRequest upstream_request(const RequestParser& rp, const RelayShared& shared, const tcp::endpoint& remote,
                                 bool tls, std::optional<Identity> identity, std::uint64_t logouts, bool has_body) {
  const auto& head = rp.get();
  UpstreamRequest out;
  out.method_string(head.method_string());
  out.target(join_target(shared.upstream.base_path, head.target()));
  out.version(11);
  for (const auto& f : head) out.insert(f.name_string(), f.value());
  http1::strip_hop_by_hop(out.base());
  out.erase(http::field::content_length);
  out.erase(http::field::expect);
  if (rp.chunked()) {
    out.chunked(true);
  } else if (rp.content_length()) {
    out.content_length(*rp.content_length());
  }
  if (has_body) out.set(http::field::expect, "100-continue");
  rewrite(out.base(), RewriteInput{remote.address(), tls, std::move(identity), shared.secret, logouts});
  return out;
}

}  // namespace

template <class Stream>
asio::awaitable<After> Session<Stream>::relay(RequestParser& rp) {
  const auto& head = rp.get();
  const bool keep = head.keep_alive();
  const bool has_body = rp.chunked() || (rp.content_length() && *rp.content_length() > 0);
  caller_expects_ = http1::expects_continue(head.base());
  // A page of another site whose name was made to point at this node sends that name: refused
  // here, before the server or the caller's identity is involved.
  if (!shared_.node.host_names().accepts(head[http::field::host])) {
    shared_.refusals.note("a request for another site's name", remote_.address().to_string(),
                          "Host " + std::string(head[http::field::host]));
    const bool close = !keep || (has_body && !co_await drain_body(rp));
    co_await send(head.version(), http::status::misdirected_request, "application/json",
                  R"({"error":{"code":"wrong_host","message":"This isn't Tavernel's address: open Tavernel at )"
                  R"(its own name on your tailnet."}})",
                  close);
    co_return close ? After::close : After::next;
  }
  auto who = co_await identity();
  if (who && !carries(*who)) {
    // A login too long for any request the server reads: answered here, as the server answers a
    // head past its limit, rather than by a connection that ends with no answer.
    shared_.refusals.note("a caller whose tailnet login is too long to pass on (431)", remote_.address().to_string());
    co_await send_text(head.version(), http::status::request_header_fields_too_large,
                       "Your tailnet login is too long for Tavernel.\n", true);
    co_return After::close;
  }
  auto ureq = upstream_request(rp, shared_, remote_, tls_, std::move(who), known_ ? known_->logouts : 0, has_body);

  std::optional<ResponseParser> answer;
  const Outcome sent = co_await exchange(rp, ureq, has_body, answer);
  if (sent == Outcome::caller_gone) co_return After::close;
  if (!answer) {
    const bool close = !keep || !rp.is_done();
    const bool slow = sent == Outcome::too_slow;
    if (!co_await send_text(head.version(), slow ? http::status::gateway_timeout : http::status::bad_gateway,
                            std::string(slow ? k_slow_text : k_down_text), close) ||
        close) {
      co_return After::close;
    }
    co_return After::next;
  }
  // A body the server refused to take is still on the caller's connection: a small one is read
  // and dropped after the answer, anything else ends the connection.
  const bool body_left = !rp.is_done();
  co_return co_await relay_answer(rp, *answer, keep && !body_left, body_left);
}

// A request that the server never received goes once more on a fresh connection, whatever its
// method.
template <class Stream>
asio::awaitable<Outcome> Session<Stream>::exchange(RequestParser& rp, UpstreamRequest& ureq, bool has_body,
                                                   std::optional<ResponseParser>& answer) {
  const bool caller_expects = caller_expects_;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!up_.fit_for_reuse(limits_.upstream_idle)) up_.drop();
    if (!up_.stream) {
      deadline_.set(Step::upstream, limits_.connect);
      if (!co_await up_.connect(shared_.upstream)) co_return Outcome::unreachable;
    }
    const bool retryable = up_.reused;
    ureq.body().data = nullptr;
    ureq.body().size = 0;
    ureq.body().more = has_body;
    http::request_serializer<http::buffer_body> sr{ureq};
    head_out_.clear();
    take_head(sr, head_out_);
    const error_code wec = co_await write_plain(*up_.stream, asio::buffer(head_out_), Step::upstream, limits_.write);
    if (wec) {
      up_.drop();
      if (retryable && never_received(wec)) continue;
      co_return Outcome::unreachable;
    }
    if (has_body) {
      // The server's first word: 100 (send the body) or its final answer without the body.
      const error_code first = co_await read_answer_head(answer, rp.get().method() == http::verb::head, true);
      if (first) {
        const bool slow = deadline_.expired();
        up_.drop();
        if (retryable && never_received(first)) continue;
        co_return slow ? Outcome::too_slow : Outcome::unreachable;
      }
      if (answer->get().result_int() != 100) {
        continue_refused_ = true;
        co_return Outcome::answered;
      }
      answer.reset();
      if (caller_expects) {
        const error_code cec = co_await to_caller(asio::buffer(http1::k_continue));
        if (cec) {
          up_.drop();
          co_return Outcome::caller_gone;
        }
      }
      const Outcome body = co_await forward_body(rp, ureq, sr);
      if (body != Outcome::answered) co_return body;
    }
    const error_code ec = co_await read_answer_head(answer, rp.get().method() == http::verb::head, false);
    if (ec) {
      const bool slow = deadline_.expired();
      up_.drop();
      answer.reset();
      if (!has_body && retryable && never_received(ec)) continue;
      co_return slow ? Outcome::too_slow : Outcome::unreachable;
    }
    co_return Outcome::answered;
  }
  co_return Outcome::unreachable;
}

// Each read from the caller may take `body`, each write to the server `write`.
template <class Stream>
asio::awaitable<Outcome> Session<Stream>::forward_body(RequestParser& rp, UpstreamRequest& ureq,
                                                       http::request_serializer<http::buffer_body>& sr) {
  auto& piece = piece_for(rp.content_length());
  while (!rp.is_done()) {
    const auto rec = co_await read_piece(rp, piece);
    if (rec && !ignorable(rec)) {
      up_.drop();  // the caller broke off (or stalled): the server must not see half a request
      co_return Outcome::caller_gone;
    }
    const std::size_t got = piece.size() - rp.get().body().size;
    const bool last = rp.is_done();
    if (got == 0 && !last) continue;
    ureq.body().data = got ? piece.data() : nullptr;
    ureq.body().size = got;
    ureq.body().more = !last;
    deadline_.set(Step::upstream, limits_.write);
    auto [wec, wn] = co_await http::async_write(*up_.stream, sr, use_tuple);
    if (wec && !ignorable(wec)) {
      up_.drop();
      co_return Outcome::unreachable;
    }
  }
  co_return Outcome::answered;
}

template asio::awaitable<After> Session<tcp::socket>::relay(RequestParser&);
template asio::awaitable<After> Session<TlsStream>::relay(RequestParser&);
template asio::awaitable<Outcome> Session<tcp::socket>::exchange(RequestParser&, UpstreamRequest&, bool,
                                                                 std::optional<ResponseParser>&);
template asio::awaitable<Outcome> Session<TlsStream>::exchange(RequestParser&, UpstreamRequest&, bool,
                                                               std::optional<ResponseParser>&);
template asio::awaitable<Outcome> Session<tcp::socket>::forward_body(RequestParser&, UpstreamRequest&,
                                                                     http::request_serializer<http::buffer_body>&);
template asio::awaitable<Outcome> Session<TlsStream>::forward_body(RequestParser&, UpstreamRequest&,
                                                                   http::request_serializer<http::buffer_body>&);

}  // namespace morvelnet::relay
