#pragma once
// The server's database connections: one writer, whose turn is awaited (never waited for on a
// pool thread), and a small pool of read-only connections that read while the writer writes.
//
// A call first waits for its turn or a free reader as a suspended coroutine; only then does it
// take a thread of the blocking pool, so a queue of slow database calls (a scan, a 5 s busy wait)
// never fills the pool that file streaming, covers and transcodes need.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking.hpp"
#include "async/semaphore.hpp"
#include "morvel_core/db.hpp"
#include "state/guarded.hpp"

namespace morvel::state {

class Database {
 public:
  // Readers are opened on the same file as `writer` when they are first needed; a database
  // without a file (in memory) has none, and its reads take the writer's turn.
  Database(morvel_core::db::Connection writer, std::size_t readers);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The writer behind its mutex ("db mutex poisoned" once a holder broke off).
  Guarded<morvel_core::db::Connection> writer;
  // One turn at a time on the writer, granted in the order asked for.
  async::Semaphore write_turn{1};
  // Turns on the writer that have ended (their changes committed or rolled back). What was read
  // after taking this count is current while the count stays the same: a memo of database rows
  // keeps the count it was read under and is stale once it moves.
  std::uint64_t writes() const { return writes_.load(); }
  void wrote() { writes_.fetch_add(1); }

  bool has_readers() const { return reader_count_ > 0; }
  std::size_t reader_count() const { return reader_count_; }
  // A permit per reader: holding one guarantees `lease_reader` finds or may open a connection.
  async::Semaphore& readers_free() { return readers_free_; }

  // A read connection for the holder of a `readers_free` permit, given back when the lease goes.
  // Opens one (on the calling thread) when none is idle.
  class Lease {
   public:
    Lease(Database& db, std::unique_ptr<morvel_core::db::Connection> conn) : db_(&db), conn_(std::move(conn)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    morvel_core::db::Connection& operator*() const { return *conn_; }

   private:
    Database* db_;
    std::unique_ptr<morvel_core::db::Connection> conn_;
  };
  Lease lease_reader();

 private:
  std::atomic<std::uint64_t> writes_{0};
  std::string path_;
  std::size_t reader_count_;
  async::Semaphore readers_free_;
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<morvel_core::db::Connection>> idle_;
};

namespace detail {

template <typename R, typename F>
boost::asio::awaitable<R> write_turn(std::shared_ptr<Database> db, F work) {
  auto turn = co_await db->write_turn.acquire();
  co_return co_await async::blocking([&]() -> R {
    // Given back on this thread as soon as the work ends, not when the caller resumes.
    const auto held = std::move(turn);
    return db->writer.with([&](morvel_core::db::Connection& c) -> R {
      struct Counted {
        Database& db;
        ~Counted() { db.wrote(); }
      } const counted{*db};
      return work(c);
    });
  });
}

template <typename R, typename F>
boost::asio::awaitable<R> read_turn(std::shared_ptr<Database> db, F work) {
  if (!db->has_readers()) co_return co_await write_turn<R>(std::move(db), std::move(work));
  auto slot = co_await db->readers_free().acquire();
  co_return co_await async::blocking([&]() -> R {
    const auto held = std::move(slot);
    const Database::Lease conn = db->lease_reader();  // back in the pool before the permit
    return work(*conn);
  });
}

// read_turn, then `then(result)` on the same pool thread once the reader is given back: one trip
// to the pool instead of two for a lookup followed by file work.
template <typename R, typename F, typename G>
boost::asio::awaitable<std::invoke_result_t<G&, R&&>> read_turn_then(std::shared_ptr<Database> db, F work, G then) {
  using T = std::invoke_result_t<G&, R&&>;
  if (!db->has_readers()) {
    auto turn = co_await db->write_turn.acquire();
    co_return co_await async::blocking([&]() -> T {
      std::optional<R> found;
      {
        const auto held = std::move(turn);
        found.emplace(db->writer.with([&](morvel_core::db::Connection& c) -> R { return work(c); }));
      }
      return then(std::move(*found));
    });
  }
  auto slot = co_await db->readers_free().acquire();
  co_return co_await async::blocking([&]() -> T {
    std::optional<R> found;
    {
      const auto held = std::move(slot);
      const Database::Lease conn = db->lease_reader();  // back in the pool before the permit
      found.emplace(work(*conn));
    }
    return then(std::move(*found));
  });
}

}  // namespace detail

}  // namespace morvel::state
