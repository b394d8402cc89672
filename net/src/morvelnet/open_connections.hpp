#pragma once
// The relay's caller connections open now, so that a logout can end them all (internal to the
// relay). Each is closed on its own event loop, where its work runs: a close from another thread
// would race it.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace morvelnet {

class OpenConnections {
 public:
  // One connection, listed for as long as this lives (made and dropped on the connection's loop).
  class Entry {
   public:
    Entry(OpenConnections& all, boost::asio::ip::tcp::socket& socket);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    OpenConnections& all_;
    // The socket while the connection lasts; null after (read and written on its loop only).
    std::shared_ptr<boost::asio::ip::tcp::socket*> socket_;
    std::list<std::pair<boost::asio::any_io_executor, std::weak_ptr<boost::asio::ip::tcp::socket*>>>::iterator at_;
  };

  // Closes every connection listed now (each on its loop, soon after); how many.
  std::size_t close_all();

 private:
  std::mutex mutex_;
  std::list<std::pair<boost::asio::any_io_executor, std::weak_ptr<boost::asio::ip::tcp::socket*>>> open_;
};

}  // namespace morvelnet
