#pragma once
// Reading the tags of many files on a few threads kept for a whole scan: a chunk of files is handed
// over and read while the caller writes the chunk before it; the results come back in the order of
// the paths.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "morvel_core/tags.hpp"

namespace morvel_core::scanner::detail {

// The tags of a file, or the text of its read error.
using TagResult = std::variant<tags::FileTags, std::string>;

// Files read together; `results` is complete once ReaderPool::wait has returned.
struct Chunk {
  std::vector<std::filesystem::path> paths;
  std::vector<TagResult> results;
  std::atomic<std::size_t> next{0};  // the next file to take
  std::size_t done = 0;              // files read (under the pool's mutex)
};

class ReaderPool {
 public:
  // Threads are started on the first chunk, as many as the cores (at most 8), the caller's own
  // thread counted: it reads too while it waits.
  ReaderPool() = default;
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // Starts reading `paths`.
  std::shared_ptr<Chunk> submit(std::vector<std::filesystem::path> paths);
  // Reads along until every file of the chunk is read.
  void wait(Chunk& chunk);

 private:
  void start_threads();
  void work();
  // Reads files of `chunk` until none is left to take.
  void read_from(Chunk& chunk);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Chunk>> queue_;
  bool stopping_ = false;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace morvel_core::scanner::detail
