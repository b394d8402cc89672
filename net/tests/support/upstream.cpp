/*
 * Runs a small HTTP server on a thread of its own and provides blocking clients to talk to it. An
 * accept loop starts one coroutine for each connection; that coroutine reads a request, records it
 * and picks the answer by path, then loops while the connection is kept. The coroutines share one
 * io_context run by one thread, so they need no lock among themselves; the recorded requests have
 * a mutex and the counters are atomic because the test's thread reads them. The plain and the TLS
 * client share the same templates for reading a reply and for waiting for the close.
 */
#include "support/upstream.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <openssl/x509.h>

namespace morvelnet::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Awaited operations give their error as a value instead of throwing, so a coroutine can count how
// a connection ended before it returns.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string s) {
  // The cast to unsigned char is needed: tolower is undefined for a negative char, which a byte
  // above 127 can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string RecordingUpstream::Seen::header(const std::string& lower_name) const {
  // An absent header and an empty one both give an empty string; count() tells them apart, and
  // also shows a repeated one.
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// The acceptor is declared after the io_context it uses, so it is destroyed first. Destroying the
// io_context then frees the coroutines still suspended in it, and their sockets with them.
struct RecordingUpstream::Impl {
  RecordingUpstream& owner;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  explicit Impl(RecordingUpstream& o) : owner(o) {}

  asio::awaitable<void> serve(tcp::socket socket) {
    ++owner.connections_;
    // Lives across the requests of one connection, since a read may take in bytes that belong to
    // the next request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser takes one message, so each request gets a new one. The limit is raised because
      // Beast's default for a request body is far below what the tests may send.
      http::request_parser<http::string_body> p;
      p.body_limit(512 * 1024 * 1024);
      auto [hec, hn] = co_await http::async_read_header(socket, buffer, p, use_tuple);
      beast::error_code ec = hec;
      // The header is read alone first, so a refusal or a 100 Continue can go out before the body.
      // A request without a body is already done here and skips this block, so "/refuse" without
      // one is answered "ok".
      if (!ec && !p.is_done()) {
        const std::string target(p.get().target());
        if (target.starts_with("/refuse")) {
          // Refuses the body before it is sent, as the server does with one that is too big.
          ++owner.refused_;
          static constexpr std::string_view k_refusal =
              "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big\n";
          co_await asio::async_write(socket, asio::buffer(k_refusal), use_tuple);
          co_return;
        }
        // A caller that sent this header may hold its body back until the 100 arrives, so the read
        // below could wait for it in vain.
        if (beast::iequals(p.get()[http::field::expect], "100-continue")) {
          static constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(k_continue), use_tuple);
          ec = cec;
        }
        if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(socket, buffer, p, use_tuple);
      }
      if (ec) {
        // A connection that ends, is reset or is cancelled is a normal finish; other errors are
        // counted, as they mean the bytes weren't a readable request.
        if (ec != http::error::end_of_stream && ec != http::error::partial_message && ec != asio::error::eof &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
          ++owner.unreadable_;
        }
        co_return;
      }
      auto req = p.release();
      Seen seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      // emplace on a multimap keeps a repeated header as separate entries, so a test can notice
      // one that was sent twice.
      for (const auto& f : req) seen.headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
      {
        const std::lock_guard lock(owner.mutex_);
        // Recorded before any answer is written, so a test that has its reply finds the request in
        // requests().
        owner.seen_.push_back(seen);
      }
      const std::string target(req.target());
      if (target.starts_with("/hang")) {
        // Never answers; ends when the relay closes the connection.
        char c;
        // The close arrives as an error value, not an exception, so the count below is still
        // reached.
        co_await socket.async_read_some(asio::buffer(&c, 1), use_tuple);
        ++owner.streams_closed_;
        co_return;
      }
      if (target.starts_with("/events")) {
        int every = 2000;
        // The 6 skips "every=" itself: "/events?every=50" leaves "50". Text that doesn't start
        // with a number makes stoi throw.
        if (const auto q = target.find("every="); q != std::string::npos) every = std::stoi(target.substr(q + 6));
        http::response<http::empty_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "text/event-stream");
        // The stream has no known length, so it goes out in chunks, which need HTTP/1.1 (the 11
        // above). Only the header goes through the serializer; the loop writes each chunk itself.
        res.chunked(true);
        http::response_serializer<http::empty_body> sr{res};
        auto [hec, hn] = co_await http::async_write_header(socket, sr, use_tuple);
        if (hec) co_return;
        asio::steady_timer timer(io);
        // The caller's end shows as the connection becoming readable (end of stream) while we wait.
        auto closed = std::make_shared<bool>(false);
        // If the coroutine ends while this wait is pending, the wait is cancelled with an error.
        // The early return then keeps the handler off the timer, which went with the coroutine;
        // the flag is shared so that it outlives it.
        socket.async_wait(tcp::socket::wait_read, [&timer, closed](const beast::error_code& wec) {
          if (wec) return;
          *closed = true;
          timer.cancel();
        });
        for (int i = 1;; ++i) {
          const std::string event = "data: " + std::to_string(i) + "\n\n";
          // An event ends with an empty line and travels as one chunk: "data: 1" and its two line
          // feeds are 9 bytes, so the chunk's size line is "9".
          auto [wec, wn] = co_await asio::async_write(socket, http::make_chunk(asio::buffer(event)), use_tuple);
          if (wec) {
            ++owner.streams_closed_;
            co_return;
          }
          // The end may have come while the event was written, before the timer waited: a cancel
          // then found nothing to cancel, so look before waiting (one thread runs both).
          if (!*closed) {
            timer.expires_after(std::chrono::milliseconds(every));
            // Returns when the time is up or when the handler cancels it; the result is ignored
            // because the flag tells which.
            co_await timer.async_wait(use_tuple);
          }
          if (*closed) {
            ++owner.streams_closed_;
            co_return;
          }
        }
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/plain");
      if (target.starts_with("/big/")) {
        // "/big/" has 5 characters, so "/big/1000" leaves "1000" for the size.
        res.body() = big_body(std::stoul(target.substr(5)));
      } else if (target == "/echo") {
        res.body() = req.body();
      } else {
        res.body() = "ok";
      }
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it must come after the body is chosen. For HEAD only
      // the header is written, and it still gives the length a GET would have.
      res.prepare_payload();
      http::response_serializer<http::string_body> sr{res};
      auto [wec, wn] = req.method() == http::verb::head ? co_await http::async_write_header(socket, sr, use_tuple)
                                                        : co_await http::async_write(socket, sr, use_tuple);
      // Returning destroys the socket, which closes the connection.
      if (wec || !req.keep_alive()) co_return;
      if (target.find("then-close") != std::string::npos) {
        // Closes the kept connection a moment later, as a server does when it has been idle.
        asio::steady_timer pause(io);
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      // Detached, so the loop is back at accepting at once and a hanging or streaming connection
      // doesn't hold up the next one.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

// Listens before it returns, so a client can connect straight away. With port 0 the system picks a
// free port, which is read back after the bind.
RecordingUpstream::RecordingUpstream(std::uint16_t port) : impl_(std::make_unique<Impl>(*this)) {
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

RecordingUpstream::~RecordingUpstream() { stop(); }

// The order matters: the loop is stopped and its thread joined before the state is destroyed, so
// no coroutine runs while it is being freed. A second call does nothing, and the recorded requests
// and counts stay readable.
void RecordingUpstream::stop() {
  if (!impl_) return;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();  // closes the listener and every connection
}

std::vector<RecordingUpstream::Seen> RecordingUpstream::requests() const {
  const std::lock_guard lock(mutex_);
  return seen_;
}

void Client::send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }

namespace {

// Throws when the reply can't be read. The caller owns the buffer, so bytes read past this reply
// are there for the next one.
template <class Stream>
Reply read_reply(Stream& stream, beast::flat_buffer& buffer) {
  http::response_parser<http::string_body> p;
  p.body_limit(512 * 1024 * 1024);
  http::read(stream, buffer, p);
  Reply r;
  r.status = p.get().result_int();
  // A repeated header keeps only its last value here, unlike in the upstream's record.
  for (const auto& f : p.get()) r.headers[lower(std::string(f.name_string()))] = std::string(f.value());
  r.body = p.get().body();
  r.keep_alive = p.get().keep_alive();
  return r;
}

// Each extra header must bring its own line end, as in "X-A: 1\r\n"; the last "\r\n" added here is
// the empty line that ends the header.
std::string get_request(const std::string& target, const std::string& extra_headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n" + extra_headers + "\r\n";
}

// Reads from `stream` (over `socket`) until it ends or the time is up: true when it ended.
template <class Stream>
bool ends_within(Stream& stream, tcp::socket& socket, std::chrono::milliseconds limit) {
  // 1,500 ms becomes 1 s and 500,000 microseconds, since the second field holds only the part
  // below a second.
  const timeval t{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  const auto until = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < until) {  // a stream that keeps sending counts as open
    beast::error_code ec;
    stream.read_some(asio::buffer(&c, 1), ec);
    // A close can show as a plain end, as a reset or, under TLS, as an end without the closing
    // message. Any other error is not taken for a close.
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
      return true;
    }
    if (ec) return false;
  }
  return false;
}

void connect_from(tcp::socket& socket, const std::string& source, std::uint16_t port, const std::string& to) {
  socket.open(tcp::v4());
  // The source address has to be bound before connecting, or the system would choose it; port 0
  // leaves only the port to the system.
  socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address(to), port));
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace

Client::Client(const std::string& source, std::uint16_t port, const std::string& to) : socket_(io_) {
  connect_from(socket_, source, port, to);
}

Reply Client::read() { return read_reply(socket_, buffer_); }

Reply Client::request(const std::string& target, const std::string& extra_headers) {
  send(get_request(target, extra_headers));
  return read();
}

bool Client::closed_within(std::chrono::milliseconds limit) { return ends_within(socket_, socket_, limit); }

struct TlsClient::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  // Built from the two members above, so they must stay declared before it.
  asio::ssl::stream<tcp::socket> stream{io, tls};
  beast::flat_buffer buffer;
};

TlsClient::TlsClient(const std::string& source, std::uint16_t port, const std::string& to)
    : impl_(std::make_unique<Impl>()) {
  connect_from(impl_->stream.next_layer(), source, port, to);
  // The handshake stores its error instead of throwing, so a test can inspect it; a failed connect
  // above still throws.
  impl_->stream.handshake(asio::ssl::stream_base::client, handshake_);
}

// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
TlsClient::~TlsClient() = default;

void TlsClient::send(const std::string& raw) { asio::write(impl_->stream, asio::buffer(raw)); }

Reply TlsClient::read() { return read_reply(impl_->stream, impl_->buffer); }

Reply TlsClient::request(const std::string& target, const std::string& extra_headers) {
  send(get_request(target, extra_headers));
  return read();
}

bool TlsClient::closed_within(std::chrono::milliseconds limit) {
  // Reads go through TLS, while the time limit is set on the TCP socket beneath it.
  return ends_within(impl_->stream, impl_->stream.next_layer(), limit);
}

long TlsClient::peer_serial() {
  // This call hands over a reference that must be freed, hence the unique_ptr; the serial number
  // is only borrowed from the certificate, so it is read while that is held.
  const std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(impl_->stream.native_handle()),
                                                         X509_free);
  return cert ? ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())) : -1;
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the time is up catches a change during the final sleep, and means a limit
  // of zero still checks once.
  return predicate();
}

std::string big_body(std::size_t size) {
  std::string body(size, '\0');
  // The letter skips one ahead after every 7 bytes: bytes 0 to 6 are "abcdefg" and byte 7 is (1 +
  // 7) % 26 = 8, an "i". The pattern so repeats after 91 bytes instead of 26.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i / 7 + i) % 26);
  return body;
}

}  // namespace morvelnet::test
