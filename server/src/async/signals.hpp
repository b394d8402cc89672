#pragma once
// Waiting for the termination signals (SIGTERM, SIGINT) on the asynchronous runtime.

#include <boost/asio/awaitable.hpp>

namespace morvel::async {

// Completes with the number of the first SIGTERM or SIGINT that arrives after the call. When
// SIGINT cannot be watched it completes at once (the process could not be interrupted
// otherwise); SIGTERM that cannot be watched never arrives. Cancellable.
boost::asio::awaitable<int> termination_signal();

}  // namespace morvel::async
