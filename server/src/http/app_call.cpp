#include "http/app_call.hpp"

#include <exception>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "http/api_error.hpp"
#include "http/rejection.hpp"

namespace morvel::http {

namespace asio = boost::asio;

asio::awaitable<Response> call_app(const Handler& app, Request& req) {
  std::exception_ptr failure;
  std::optional<Response> server_error;
  try {
    co_return co_await app(req);
  } catch (const Rejection& r) {
    co_return text(r.status(), r.what());
  } catch (const ApiError& e) {
    if (e.status() < 500) co_return e.to_response();
    server_error = e.to_response();
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // A connection torn down by a forced stop, or a client that went away (a handler's 500 over its
  // cancelled wait included), ends quietly: nobody reads the answer.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    std::rethrow_exception(failure);
  }
  if (server_error) co_return std::move(*server_error);
  co_return internal_error(failure).to_response();
}

}  // namespace morvel::http
