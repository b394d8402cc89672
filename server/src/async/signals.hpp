#pragma once
// Waiting for the termination signals (SIGTERM, SIGINT) on the asynchronous runtime.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvel::async {

// SIGTERM and SIGINT watched from construction on: a signal that arrives before `wait` is kept for
// it, so a program that creates this before its start-up work is never ended by a signal halfway.
// When SIGINT cannot be watched `wait` completes at once (the process could not be interrupted
// otherwise); a SIGTERM that cannot be watched never arrives.
class TerminationSignals {
 public:
  explicit TerminationSignals(const boost::asio::any_io_executor& ex);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Completes with the number of the first signal. Cancellable.
  boost::asio::awaitable<int> wait();

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

// Completes with the number of the first SIGTERM or SIGINT that arrives after the call (see
// TerminationSignals).
boost::asio::awaitable<int> termination_signal();

}  // namespace morvel::async
