#include "morvelnet/tls_socket.hpp"

#include <openssl/err.h>

#include <array>
#include <cerrno>
#include <new>

#include <boost/asio/ssl/error.hpp>

namespace morvelnet {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(::SSL_new(context.native_handle())) {
  if (!ssl_) throw std::bad_alloc();
  error_code ignored;
  socket_.non_blocking(true, ignored);
  ::SSL_set_accept_state(ssl_);
  // A socket BIO that leaves the descriptor to the socket, which closes it.
  ::SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
  // A write may end after a record (the rest is written by the next call), from a buffer that moved.
  ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whole records (and what follows them) in one read, not a header and then its record.
  ::SSL_set_read_ahead(ssl_, 1);
}

TlsSocket::~TlsSocket() { ::SSL_free(ssl_); }

char* TlsSocket::gather_space() {
  thread_local std::array<char, k_record> space;
  return space.data();
}

TlsSocket::Outcome TlsSocket::failure(int result) {
  const int saved_errno = errno;
  switch (::SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return {Next::read, {}, 0};
    case SSL_ERROR_WANT_WRITE:
      return {Next::write, {}, 0};
    case SSL_ERROR_ZERO_RETURN:  // the caller's close_notify
      return {Next::done, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL:
      if (const unsigned long e = ::ERR_get_error(); e != 0) {
        return {Next::done, error_code(static_cast<int>(e), asio::error::get_ssl_category()), 0};
      }
      if (saved_errno != 0) return {Next::done, error_code(saved_errno, boost::system::system_category()), 0};
      return {Next::done, asio::ssl::error::stream_truncated, 0};
    default: {
      const unsigned long e = ::ERR_get_error();
      // The connection ended without the caller's close_notify.
      if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {Next::done, asio::ssl::error::stream_truncated, 0};
      }
      return {Next::done, error_code(static_cast<int>(e), asio::error::get_ssl_category()), 0};
    }
  }
}

}  // namespace morvelnet
