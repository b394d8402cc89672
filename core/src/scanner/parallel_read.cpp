#include "scanner/parallel_read.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace morvel_core::scanner::detail {

namespace {

constexpr std::size_t max_threads = 8;
constexpr std::size_t files_per_thread = 16;  // fewer files than this are not worth a thread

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

std::vector<TagResult> read_all(const std::vector<std::filesystem::path>& paths) {
  std::vector<TagResult> results(paths.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < paths.size(); i = next++) results[i] = read_one(paths[i]);
  };
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t helpers = std::min({max_threads, cores, paths.size() / files_per_thread + 1}) - 1;
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones we have do the work
    }
  }
  work();
  threads.clear();  // joins them before the results leave
  return results;
}

}  // namespace morvel_core::scanner::detail
