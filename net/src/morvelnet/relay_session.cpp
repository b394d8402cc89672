#include "morvelnet/relay_session.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>

#include "morvelnet/handoff.hpp"
#include "morvelnet/relay_connection.hpp"

namespace morvelnet {
namespace relay {
namespace {

// The period at which a connection's time limit is checked: the shortest limit of a request's steps
// (a connect's shorter limit re-arms the timer when set, which happens once per server connection).
std::chrono::milliseconds check_period(const RelayLimits& l) {
  return std::min({l.idle, l.head, l.body, l.answer, l.write, l.upstream_idle});
}

asio::awaitable<Lookup> look_up_on_pool(Node* node, tcp::endpoint remote) { co_return node->look_up(remote); }

}  // namespace

asio::awaitable<Lookup> look_up(RelayShared& shared, const tcp::endpoint& remote) {
  if (shared.node.backend().quick_who_is()) co_return shared.node.look_up(remote);
  co_return co_await asio::co_spawn(shared.lookups, look_up_on_pool(&shared.node, remote), asio::use_awaitable);
}

template <class Stream>
Session<Stream>::Session(Stream& caller, RelayShared& shared, tcp::endpoint remote, bool tls,
                         std::optional<Lookup> known)
    : caller_(caller), sock_(beast::get_lowest_layer(caller)), shared_(shared), limits_(shared.limits),
      remote_(remote), tls_(tls), known_(std::move(known)),
      deadline_(sock_.get_executor(), check_period(shared.limits), [this](Step step) { expire(step); }) {}

template <class Stream>
asio::awaitable<void> Session<Stream>::run() {
  for (;;) {
    RequestParser rp;
    rp.header_limit(k_head_limit);
    rp.body_limit(boost::none);
    if (!co_await read_head(rp)) co_return;
    if (co_await relay(rp) == After::close) {
      error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    release_buffers();
  }
}

template <class Stream>
void Session<Stream>::expire(Step step) {
  error_code ignored;
  switch (step) {
    case Step::caller:
      sock_.close(ignored);
      break;
    case Step::upstream:
      up_.abort();
      break;
    case Step::upstream_idle:
      up_.abort();  // before the server would close it
      sock_.cancel(ignored);
      break;
    case Step::none:
      break;
  }
}

template <class Stream>
asio::awaitable<error_code> Session<Stream>::read_piece(RequestParser& rp, std::vector<char>& piece) {
  cbuf_.reserve(piece.size());  // read whole pieces, not 512 bytes at a time
  rp.get().body().data = piece.data();
  rp.get().body().size = piece.size();
  deadline_.set(Step::caller, limits_.body);
  const auto [ec, n] = co_await http::async_read_some(caller_, cbuf_, rp, use_tuple);
  co_return ec;
}

template <class Stream>
asio::awaitable<std::optional<Identity>> Session<Stream>::identity() {
  // Looked up once per connection (a connection's tailnet address and port stay one device); a
  // lookup that failed is tried again at the next request.
  if (!known_ || known_->failed) {
    // A lookup on the lookup threads runs under no time limit of the connection's.
    if (!shared_.node.backend().quick_who_is()) deadline_.clear();
    known_ = co_await look_up(shared_, remote_);
  }
  co_return known_->identity;
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::send(unsigned version, http::status status, std::string_view type,
                                            std::string body, bool close) {
  http::response<http::string_body> res{status, version < 11 ? 10u : 11u};
  res.set(http::field::content_type, type);
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(!close);
  res.body() = std::move(body);
  res.prepare_payload();
  deadline_.set(Step::caller, limits_.write);
  auto [ec, n] = co_await http::async_write(caller_, res, use_tuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::send_text(unsigned version, http::status status, std::string body,
                                                 bool close) {
  co_return co_await send(version, status, "text/plain; charset=utf-8", std::move(body), close);
}

template <class Stream>
std::vector<char>& Session<Stream>::piece_for(const boost::optional<std::uint64_t>& length) {
  const std::size_t want = length && *length > 0 && *length < k_piece ? static_cast<std::size_t>(*length) : k_piece;
  if (piece_.size() < want) piece_.resize(want);
  return piece_;
}

// The read-ahead of the next request and of the server's answer stay small; once the server
// connection was dropped, nothing is kept.
template <class Stream>
void Session<Stream>::release_buffers() {
  constexpr std::size_t small = 2 * k_answer_read;
  if (piece_.capacity() > 4096) std::vector<char>().swap(piece_);
  if (cbuf_.size() == 0 && (!up_.stream || cbuf_.capacity() > small)) cbuf_.shrink_to_fit();
  if (up_.buffer.size() == 0 && (!up_.stream || up_.buffer.capacity() > small)) up_.buffer.shrink_to_fit();
  head_out_.clear();
  if (!up_.stream || head_out_.capacity() > small) head_out_.shrink_to_fit();
}

// Decrypted bytes, and records that came with the end of the handshake (or with the previous
// request) and still wait in the TLS library's input: the socket itself won't become readable for
// those.
template <class Stream>
bool Session<Stream>::tls_pending() {
  if constexpr (k_plain) {
    return false;
  } else {
    return ::SSL_has_pending(caller_.native_handle()) == 1;
  }
}

template class Session<tcp::socket>;
template class Session<TlsStream>;

namespace {

// Offers the connection to the server. True when it is the server's now (this returns once the
// server has ended it) or must be dropped; false: relay it.
asio::awaitable<bool> handed_off(tcp::socket& socket, RelayShared& shared, const tcp::endpoint& remote,
                                 const Lookup& known) {
  const auto record = handoff_record(shared.secret, remote.address(), shared.node.host_names().list(), known);
  if (!record) co_return false;
  asio::local::stream_protocol::socket control(socket.get_executor());
  const auto how = co_await hand_off(socket, shared.handoff, *record, control);
  if (how == Handoff::refused) co_return false;
  if (how == Handoff::taken) {
    char byte = 0;
    for (;;) {
      auto [ec, n] = co_await control.async_read_some(asio::buffer(&byte, 1), use_tuple);
      if (ec) break;
    }
  }
  co_return true;
}

}  // namespace
}  // namespace relay

boost::asio::awaitable<void> serve_plain(boost::asio::ip::tcp::socket socket, RelayShared& shared) {
  using namespace relay;
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  const OpenConnections::Entry listed(shared.open, socket);
  std::optional<Lookup> known;
  // Only what the server reads the same way is handed over: a relay that adds a path in front of
  // the caller's, or a lookup that failed (tried again at the next request), stays relayed; so does
  // every connection while the node isn't signed in and running (the server would refuse it).
  if (!shared.handoff.empty() && !shared.secret.empty() && shared.upstream.base_path.empty()) {
    known = co_await look_up(shared, remote);
    if (socket.is_open() && shared.node.may_hand_over(*known) && co_await handed_off(socket, shared, remote, *known)) {
      co_return;
    }
  }
  Session<tcp::socket> session(socket, shared, remote, false, std::move(known));
  co_await session.run();
}

boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                RelayShared& shared) {
  using namespace relay;
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  TlsStream stream(std::move(socket), tls);
  const OpenConnections::Entry listed(shared.open, beast::get_lowest_layer(stream));
  {
    auto& lowest = beast::get_lowest_layer(stream);
    Deadline handshake(lowest.get_executor(), shared.limits.handshake, [&lowest](Step) {
      error_code ignored;
      lowest.close(ignored);
    });
    handshake.set(Step::caller, shared.limits.handshake);
    auto [hec, none] = co_await stream.async_handshake(use_tuple);
    if (hec || handshake.expired()) co_return;
  }
  Session<TlsStream> session(stream, shared, remote, true);
  co_await session.run();
}

}  // namespace morvelnet
