/*
 * Launches a coroutine on a new strand without waiting for it, and turns an exception that escapes
 * it into an error log entry.
 */
#include "async/spawn.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "morvel_core/log.hpp"

namespace morvel::async {

void spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string component) {
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(task),
                        [component = std::move(component)](std::exception_ptr failure) {
                          if (!failure) return;
                          try {
                            // An exception_ptr gives up its text only by being thrown and caught;
                            // the catch-all takes what doesn't derive from std::exception and so
                            // has no what().
                            std::rethrow_exception(failure);
                          } catch (const std::exception& e) {
                            morvel_core::log::error(component, "task failed", {{"error", e.what()}});
                          } catch (...) {
                            morvel_core::log::error(component, "task failed", {{"error", "unknown failure"}});
                          }
                        });
}

}  // namespace morvel::async
