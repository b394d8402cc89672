#pragma once
// Starting a long-lived task (scan worker, tag writer, watchers...) on the runtime: each task
// gets a strand of its own, so that races inside it (first_of, with_timeout) are safe on a
// multi-threaded runtime; a task that fails is logged at ERROR under its component instead of
// vanishing.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvel::async {

void spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string component);

}  // namespace morvel::async
