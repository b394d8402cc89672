// The asynchronous primitives: queue order, broadcast fan-out and lag, semaphore fairness and
// cancellation, the watched flag, one-shot channels, races that lose no result, blocking(), and the
// processors the event loops are sized to.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async/blocking.hpp"
#include "async/broadcast.hpp"
#include "async/cores.hpp"
#include "async/flag.hpp"
#include "async/oneshot.hpp"
#include "async/queue.hpp"
#include "async/semaphore.hpp"
#include "async/signals.hpp"
#include "async/spawn.hpp"
#include "async/timers.hpp"
#include "morvel_core/log.hpp"

namespace {

namespace asio = boost::asio;
namespace async = morvel::async;
using namespace std::chrono_literals;

// Runs a coroutine on an io_context with `threads` threads and returns its result.
template <typename T>
T run(asio::awaitable<T> op, int threads = 2) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, std::move(op), asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return fut.get();
}

TEST(Queue, KeepsEachSendersOrderAcrossThreadsAndDrainsAfterClose) {
  async::Queue<int> q;
  constexpr int k_senders = 4;
  constexpr int k_each = 2000;
  const auto received = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<std::thread> senders;
    for (int s = 0; s < k_senders; ++s) {
      senders.emplace_back([&q, s] {
        for (int i = 0; i < k_each; ++i) q.send(s * k_each + i);
      });
    }
    std::vector<int> got;
    while (got.size() < static_cast<std::size_t>(k_senders * k_each)) got.push_back(*co_await q.receive());
    for (auto& t : senders) t.join();
    q.send(-1);
    q.close();
    EXPECT_FALSE(q.send(-2));
    got.push_back(*co_await q.receive());                // what was queued before the close
    EXPECT_EQ(co_await q.receive(), std::nullopt);       // then the end
    co_return got;
  }());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(k_senders * k_each + 1));
  std::vector<int> last(k_senders, -1);
  for (std::size_t i = 0; i + 1 < received.size(); ++i) {
    const int s = received[i] / k_each;
    EXPECT_GT(received[i], last[s]);
    last[s] = received[i];
  }
  EXPECT_EQ(received.back(), -1);
}

TEST(Queue, ACancelledReceiveLosesNothing) {
  async::Queue<std::string> q;
  const auto got = run([&]() -> asio::awaitable<std::optional<std::string>> {
    EXPECT_EQ(co_await async::with_timeout(q.receive(), 20ms), std::nullopt);
    q.send("kept");
    co_return co_await q.receive();
  }(), 1);
  EXPECT_EQ(got, "kept");
}

TEST(Broadcast, EveryReceiverSeesEverythingAndLaggersAreTold) {
  async::Broadcast<int> b(8);
  EXPECT_EQ(b.send(-1), 0u);  // nobody listens: dropped
  auto fast = b.subscribe();
  auto slow = b.subscribe();
  const auto result = run([&]() -> asio::awaitable<std::pair<std::vector<int>, std::vector<std::string>>> {
    // Each value waits for `fast` to have read the one before, so only `slow` falls behind,
    // however busy the machine.
    std::atomic<std::size_t> fast_read{0};
    std::thread sender([&] {
      for (int i = 0; i < 20; ++i) {
        while (fast_read.load() < static_cast<std::size_t>(i)) std::this_thread::sleep_for(100us);
        b.send(i);
      }
    });
    std::vector<int> seen;
    while (seen.size() < 20) {
      auto v = co_await fast.receive();
      if (auto* i = std::get_if<int>(&v)) seen.push_back(*i);
      fast_read = seen.size();
    }
    sender.join();
    // `slow` never read while 20 were sent into room for 8.
    std::vector<std::string> slow_seen;
    for (int n = 0; n < 9; ++n) {
      auto v = co_await slow.receive();
      if (auto* lag = std::get_if<async::Lagged>(&v)) slow_seen.push_back("lagged " + std::to_string(lag->missed));
      if (auto* i = std::get_if<int>(&v)) slow_seen.push_back(std::to_string(*i));
    }
    co_return std::pair{seen, slow_seen};
  }());
  std::vector<int> all(20);
  for (int i = 0; i < 20; ++i) all[i] = i;
  EXPECT_EQ(result.first, all);
  EXPECT_EQ(result.second,
            (std::vector<std::string>{"lagged 12", "12", "13", "14", "15", "16", "17", "18", "19"}));
}

TEST(Broadcast, ReceiversSeeTheEndWhenTheChannelGoes) {
  auto b = std::make_unique<async::Broadcast<int>>(4);
  auto rx = b->subscribe();
  b->send(1);
  b.reset();
  EXPECT_TRUE(std::holds_alternative<int>(*rx.try_receive()));
  EXPECT_TRUE(std::holds_alternative<async::Closed>(*rx.try_receive()));
}

// (A coroutine lambda's captures die with the lambda: spawned work takes parameters instead.)
asio::awaitable<void> take_and_record(async::Semaphore& sem, std::mutex& m, std::vector<int>& order, int i) {
  auto permit = co_await sem.acquire();
  std::lock_guard lock(m);
  order.push_back(i);
}

TEST(Semaphore, WaitersAreServedInArrivalOrderAndCancelledOnesTakeNothing) {
  async::Semaphore sem(1);
  const auto order = run(
      [&]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<int> order;
        std::mutex m;
        auto held = co_await sem.acquire();
        EXPECT_FALSE(sem.try_acquire().has_value());
        // A waiter that gives up does not take a permit.
        const bool gave_up = !(co_await async::with_timeout(sem.acquire(), 10ms)).has_value();
        EXPECT_TRUE(gave_up);
        for (int i = 0; i < 5; ++i) {
          asio::co_spawn(ex, take_and_record(sem, m, order, i), asio::detached);
          co_await async::sleep_for(5ms);  // they queue in this order
        }
        held.reset();
        while (true) {
          {
            std::lock_guard lock(m);
            if (order.size() == 5) break;
          }
          co_await async::sleep_for(1ms);
        }
        EXPECT_EQ(sem.available(), 1u);
        co_return order;
      }(),
      1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Flag, WaitersWakeWhenItIsSetFromAnotherThreadOnce) {
  async::Flag flag;
  const auto woke = run([&]() -> asio::awaitable<bool> {
    std::thread setter([&] {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(flag.set());
      EXPECT_FALSE(flag.set());
    });
    co_await flag.wait();
    co_await flag.wait();  // already set: at once
    setter.join();
    co_return flag.is_set();
  }());
  EXPECT_TRUE(woke);
}

TEST(OneShot, DeliversAcrossThreadsOrReportsTheSenderGone) {
  auto [tx, rx] = async::oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("closed")); });
  EXPECT_EQ(run(rx.receive()), "closed");
  t.join();

  auto [tx2, rx2] = async::oneshot<int>();
  { auto gone = std::move(tx2); }
  EXPECT_EQ(run(rx2.receive()), std::nullopt);

  auto [tx3, rx3] = async::oneshot<int>();
  { auto gone = std::move(rx3); }
  EXPECT_FALSE(tx3.send(1));
}

asio::awaitable<std::string> blocking_checks(asio::io_context& ioc) {
  const auto caller = std::this_thread::get_id();
  const auto worker = co_await async::blocking([] { return std::this_thread::get_id(); });
  EXPECT_NE(worker, caller);
  EXPECT_TRUE(ioc.get_executor().running_in_this_thread());
  try {
    co_await async::blocking([]() -> int { throw std::out_of_range("no such track: 42"); });
  } catch (const std::out_of_range& e) {
    co_return std::string(e.what());
  }
  co_return "not thrown";
}

TEST(Blocking, RunsOnThePoolResumesOnTheCallerAndRethrows) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, blocking_checks(ioc), asio::use_future);
  ioc.run();
  EXPECT_EQ(fut.get(), "no such track: 42");

  // A result type without a default constructor, and void.
  struct Only {
    explicit Only(int v) : value(v) {}
    int value;
  };
  int side = 0;
  EXPECT_EQ(run([&]() -> asio::awaitable<int> {
              co_await async::blocking([&] { side = 7; });
              co_return (co_await async::blocking([] { return Only(5); })).value;
            }()),
            5);
  EXPECT_EQ(side, 7);
}

// Under `taskset` (or a container's CPU set) only the allowed processors count, not the machine's.
TEST(UsableCores, FollowTheAffinityMaskNotTheMachine) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(async::usable_cores(), static_cast<unsigned>(CPU_COUNT(&allowed)));
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  }
  // A thread of its own narrows its mask, so the test's own thread keeps the whole set.
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    if (cpus.size() < n) continue;
    std::thread([&] {
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &narrow);
      ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
      EXPECT_EQ(async::usable_cores(), n);
    }).join();
  }
}

TEST(Signals, TerminationSignalReportsSigterm) {
  const int got = run([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // Watched here from the start, so no SIGTERM of this test ends the process; the wait under
    // test sees only those raised after it began, so one is raised until it has seen one.
    async::TerminationSignals guard(ex);
    auto pending = asio::co_spawn(ex, async::termination_signal(), asio::use_future);
    while (pending.wait_for(0s) != std::future_status::ready) {
      std::raise(SIGTERM);
      co_await async::sleep_for(1ms);
    }
    co_return pending.get();
  }(), 1);
  EXPECT_EQ(got, SIGTERM);
}

TEST(SpawnTask, RacesInsideRunOnAStrandAndFailuresAreLogged) {
  asio::io_context ioc;
  async::Queue<int> q;
  std::atomic<int> timeouts{0};
  // Many short races on four threads: the task's strand keeps each race's two sides apart.
  async::spawn_task(
      ioc.get_executor(),
      [](async::Queue<int>& q, std::atomic<int>& timeouts) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          if (!co_await async::with_timeout(q.receive(), 100us)) ++timeouts;
        }
        throw std::runtime_error("scan queue gone");
      }(q, timeouts),
      "morvel::scan_worker");
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) {
      q.send(i);
      std::this_thread::sleep_for(50us);
    }
  });
  std::string logged;
  morvel_core::log::capture_for_tests(&logged);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { ioc.run(); });
  for (auto& t : pool) t.join();
  sender.join();
  morvel_core::log::capture_for_tests(nullptr);
  EXPECT_NE(logged.find("ERROR morvel::scan_worker: task failed error=\"scan queue gone\""), std::string::npos) << logged;
  EXPECT_EQ(q.size() + (200 - timeouts.load()), 100u);  // nothing received was lost
}

TEST(FirstOf, KeepsTheWinnerAndCancelsTheOther) {
  async::Flag never;
  const auto r = run([&]() -> asio::awaitable<async::Race<int, void>> {
    co_return co_await async::first_of(
        []() -> asio::awaitable<int> {
          co_await async::sleep_for(5ms);
          co_return 3;
        }(),
        never.wait());
  }(), 1);
  EXPECT_EQ(r.first, 3);
  EXPECT_FALSE(r.second.has_value());
}

}  // namespace
