#include "http/send_file.hpp"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <boost/asio/use_awaitable.hpp>

#include "async/timers.hpp"

namespace morvel::http {
namespace {

// One call's most: a socket buffer takes far less, so each call returns soon either way.
constexpr std::uint64_t k_piece = 16 * 1024 * 1024;

}  // namespace

asio::awaitable<void> send_file(Connection& c, const FileBody& f, const ServerOptions& o) {
  auto& socket = c.stream.socket();
  socket.non_blocking(true);
  const int out = socket.native_handle();
  off_t offset = static_cast<off_t>(f.offset);
  std::uint64_t left = f.length;
  while (left > 0) {
    const ssize_t n = ::sendfile(out, f.file->fd(), &offset, static_cast<std::size_t>(std::min(left, k_piece)));
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) throw std::runtime_error("the file could not be read to its end while being sent");
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      throw boost::system::system_error(err, boost::system::system_category(), "sending a file");
    }
    const auto ready = co_await async::with_timeout(
        socket.async_wait(asio::socket_base::wait_write, asio::use_awaitable), o.io_timeout);
    if (!ready) throw boost::system::system_error(asio::error::timed_out, "sending a file");
  }
}

}  // namespace morvel::http
