#pragma once
// A caller's TLS connection (port 443): OpenSSL reads and writes the non-blocking socket itself,
// reading ahead whole records, and the connection's event loop only waits for the socket to become
// readable or writable when OpenSSL asks. Nothing sits between the two: no buffers of our own and
// no memory pipe into the library, so a request costs no more copies or system calls than the
// record needs, and an idle connection holds only what OpenSSL keeps (it gives its record buffers
// back between records). Used like a stream by Beast's HTTP operations; the socket is its
// `next_layer()`, and closing it ends any operation waiting on it.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace morvelnet {

class TlsSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  // The server side of a connection with the context's certificate. Throws when OpenSSL can't
  // make one (out of memory).
  TlsSocket(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // The server's side of the handshake. Completes with (error_code, 0).
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Handshake>{*this, Handshake{}}, token, socket_);
  }

  // Reads into the first non-empty buffer of the sequence. Completes with (error_code, bytes).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Read>{*this, Read{first_of(buffers)}}, token, socket_);
  }

  // Writes one record's worth: several small buffers (a head and its body) are gathered into one
  // record, so they go out in one piece. Completes with (error_code, bytes).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Write<ConstBuffers>>{*this, Write<ConstBuffers>{buffers}}, token, socket_);
  }

 private:
  enum class Next { done, read, write };
  struct Outcome {
    Next next = Next::done;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };

  // One call into OpenSSL (`ok`: its result, 1 for success) and what it asks for next.
  template <class Call>
  Outcome attempt(Call& call) {
    if (!socket_.is_open()) return {Next::done, boost::asio::error::bad_descriptor, 0};
    ::ERR_clear_error();
    errno = 0;
    std::size_t bytes = 0;
    const int ok = call(ssl_, bytes);
    if (ok == 1) return {Next::done, {}, bytes};
    return failure(ok);
  }
  Outcome failure(int result);

  // Room for one record's worth of several buffers gathered, one per thread.
  static constexpr std::size_t k_record = 16 * 1024;
  static char* gather_space();

  template <class Buffers>
  static boost::asio::mutable_buffer first_of(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  struct Handshake {
    int operator()(SSL* ssl, std::size_t&) const { return ::SSL_do_handshake(ssl); }
    bool empty() const { return false; }
  };
  struct Read {
    boost::asio::mutable_buffer buffer;
    int operator()(SSL* ssl, std::size_t& n) const { return ::SSL_read_ex(ssl, buffer.data(), buffer.size(), &n); }
    bool empty() const { return buffer.size() == 0; }
  };
  template <class ConstBuffers>
  struct Write {
    ConstBuffers buffers;
    // Gathered again on a retry: OpenSSL then sends the record it had made, from the same bytes.
    int operator()(SSL* ssl, std::size_t& n) const {
      const auto begin = boost::asio::buffer_sequence_begin(buffers);
      const auto end = boost::asio::buffer_sequence_end(buffers);
      boost::asio::const_buffer one;
      std::size_t count = 0;
      for (auto it = begin; it != end && count < 2; ++it) {
        const boost::asio::const_buffer b(*it);
        if (b.size() > 0 && count++ == 0) one = b;
      }
      if (count < 2) return ::SSL_write_ex(ssl, one.data(), one.size(), &n);
      char* const space = gather_space();
      std::size_t used = 0;
      for (auto it = begin; it != end && used < k_record; ++it) {
        const boost::asio::const_buffer b(*it);
        const std::size_t take = std::min(b.size(), k_record - used);
        std::memcpy(space + used, b.data(), take);
        used += take;
      }
      return ::SSL_write_ex(ssl, space, used, &n);
    }
    bool empty() const { return boost::asio::buffer_size(buffers) == 0; }
  };

  // Calls into OpenSSL until it is done, waiting for the socket in between. A result at hand at
  // once is delivered from the event loop, never from within the call that started it.
  template <class Call>
  struct Op {
    TlsSocket& tls;
    Call call;
    Outcome outcome{};
    bool ready = false;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (ready) return self.complete(outcome.ec, outcome.bytes);
      if (ec) return self.complete(ec, 0);
      outcome = call.empty() ? Outcome{} : tls.attempt(call);
      switch (outcome.next) {
        case Next::read:
          waited = true;
          tls.socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
          return;
        case Next::write:
          waited = true;
          tls.socket_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
          return;
        case Next::done:
          break;
      }
      if (waited) return self.complete(outcome.ec, outcome.bytes);
      ready = true;
      boost::asio::post(tls.socket_.get_executor(), std::move(self));
    }
  };

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace morvelnet
