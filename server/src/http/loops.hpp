#pragma once
// The connection threads, each running an event loop of its own.

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/server.hpp"

namespace morvel::http {

struct Server::Loops {
  // Starts `n` loops, each on a thread of its own.
  explicit Loops(std::size_t n);
  std::vector<boost::asio::io_context::executor_type> executors() const;
  // Stops the loops and joins their threads. A blocking-pool job that still runs would resume into
  // a destroyed loop: the loops are then left to the end of the process (the server only stops
  // when the process is about to end) rather than waited for.
  void stop();

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

}  // namespace morvel::http
