/*
 * Spreads tag reads over helper threads and the thread that waits for the result. submit queues a
 * chunk and wakes the helpers; they and the caller in wait run the same loop, taking the next file
 * through the chunk's atomic counter. One mutex guards the queue, the stop flag and the done
 * counts, and one condition variable signals both new work and a finished chunk.
 */
#include "scanner/parallel_read.hpp"

#include <algorithm>
#include <system_error>

namespace morvel_core::scanner::detail {

namespace {

constexpr std::size_t max_threads = 8;

TagResult read_one(const std::filesystem::path& path) {
  try {
    return tags::read(path);
  } catch (const tags::TagReadError& e) {
    return std::string(e.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

ReaderPool::~ReaderPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void ReaderPool::start_threads() {
  started_ = true;
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // One less for the caller, who reads in wait: 4 cores give 3 helpers, 1 core gives none and wait
  // reads the whole chunk.
  const std::size_t helpers = std::min(max_threads, cores) - 1;
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones we have do the work
    }
  }
}

std::shared_ptr<Chunk> ReaderPool::submit(std::vector<std::filesystem::path> paths) {
  auto chunk = std::make_shared<Chunk>();
  // Sized before a helper can see the chunk, so that each slot is filled without the lock.
  chunk->results.resize(paths.size());
  chunk->paths = std::move(paths);
  {
    const std::lock_guard lock(mutex_);
    if (!started_) start_threads();
    queue_.push_back(chunk);
  }
  changed_.notify_all();
  return chunk;
}

void ReaderPool::read_from(Chunk& chunk) {
  const std::size_t n = chunk.paths.size();
  for (std::size_t i = chunk.next++; i < n; i = chunk.next++) {
    chunk.results[i] = read_one(chunk.paths[i]);
    bool last = false;
    {
      const std::lock_guard lock(mutex_);
      // Counted under the mutex, which also makes the results written before it visible to the
      // thread in wait.
      last = ++chunk.done == n;
    }
    if (last) changed_.notify_all();
  }
}

void ReaderPool::work() {
  for (;;) {
    std::shared_ptr<Chunk> chunk;
    {
      std::unique_lock lock(mutex_);
      // A chunk whose files are all taken leaves the queue; the next one is worked on.
      for (;;) {
        while (!queue_.empty() && queue_.front()->next.load() >= queue_.front()->paths.size()) queue_.pop_front();
        // Chunks still queued are dropped here; a helper inside read_from first runs out of files
        // to take.
        if (stopping_) return;
        if (!queue_.empty()) break;
        changed_.wait(lock);
      }
      chunk = queue_.front();
    }
    read_from(*chunk);
  }
}

void ReaderPool::wait(Chunk& chunk) {
  read_from(chunk);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return chunk.done == chunk.paths.size(); });
}

}  // namespace morvel_core::scanner::detail
