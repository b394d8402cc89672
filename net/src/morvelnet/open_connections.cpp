/*
 * Keeps a locked list of open sockets, each with its executor, and closes them by posting to those
 * executors.
 */
#include "morvelnet/open_connections.hpp"

#include <boost/asio/post.hpp>

namespace morvelnet {

OpenConnections::Entry::Entry(OpenConnections& all, boost::asio::ip::tcp::socket& socket)
    : all_(all), socket_(std::make_shared<boost::asio::ip::tcp::socket*>(&socket)) {
  const std::lock_guard lock(all_.mutex_);
  at_ = all_.open_.emplace(all_.open_.end(), socket.get_executor(), socket_);
}

OpenConnections::Entry::~Entry() {
  *socket_ = nullptr;
  const std::lock_guard lock(all_.mutex_);
  all_.open_.erase(at_);
}

std::size_t OpenConnections::close_all() {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [ex, weak] : open_) {
    auto socket = weak.lock();
    if (!socket) continue;
    // The handler keeps the shared pointer cell alive, not the socket. If the entry goes first,
    // the cell holds null and nothing is closed.
    boost::asio::post(ex, [socket] {
      if (!*socket) return;
      boost::system::error_code ignored;
      (*socket)->close(ignored);
    });
    ++n;
  }
  return n;
}

}  // namespace morvelnet
