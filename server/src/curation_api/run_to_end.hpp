#pragma once
// Work that must finish once started (a keep, an undo) even when the request that started it is
// cut off: it runs as a task of its own, and the request only waits for its result.

#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/oneshot.hpp"

namespace morvel::curation_api {

template <typename T>
boost::asio::awaitable<T> run_to_end(boost::asio::awaitable<T> work) {
  using Outcome = std::variant<T, std::exception_ptr>;
  auto [tx, rx] = async::oneshot<Outcome>();
  const auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(work),
                        [tx = std::make_shared<async::OneShotSender<Outcome>>(std::move(tx))](
                            std::exception_ptr failure, T value) {
                          if (failure) {
                            tx->send(Outcome(std::in_place_index<1>, failure));
                          } else {
                            tx->send(Outcome(std::in_place_index<0>, std::move(value)));
                          }
                        });
  auto got = co_await rx.receive();
  if (!got) throw std::runtime_error("the work ended without a result");
  if (got->index() == 1) std::rethrow_exception(std::get<1>(*got));
  co_return std::move(std::get<0>(*got));
}

}  // namespace morvel::curation_api
