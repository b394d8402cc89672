/*
 * Limits repeated refusal warnings to one full line per kind plus a periodic count. warn() and
 * flush() share kinds_ under mutex_, and both write to the log only after releasing it, so slow
 * logging doesn't block other callers. The background run() sleeps until the earliest window ends,
 * then calls flush().
 */
#include "http/refusal_log.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace morvel::http {

namespace log = morvel_core::log;

RefusalLog::RefusalLog(Clock::duration window, bool background) : window_(window) {
  if (background) thread_ = std::thread([this] { run(); });
}

RefusalLog::~RefusalLog() {
  {
    // Set under the lock, so run() can't test stopping_ and then miss the notify before it begins
    // to wait.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RefusalLog::warn(std::string_view component, std::string_view message, std::string_view key_name,
                      std::string_view key, std::initializer_list<log::Field> fields, Clock::time_point now) {
  {
    const std::lock_guard lock(mutex_);
    Id id{std::string(component), std::string(message), std::string(key)};
    auto it = kinds_.find(id);
    // With 256 kinds held, a new one is moved to "others" and reaches the branch below, so even
    // its first refusal is counted, not logged. Each component and message has its own "others",
    // so the map can grow past 256.
    if (it == kinds_.end() && kinds_.size() >= k_kinds) {
      std::get<2>(id) = "others";
      it = kinds_.find(id);
      if (it == kinds_.end()) it = kinds_.emplace(std::move(id), Kind{std::string(key_name), now, 0}).first;
    }
    if (it != kinds_.end()) {
      ++it->second.repeated;
      return;
    }
    kinds_.emplace(std::move(id), Kind{std::string(key_name), now, 0});
  }
  wake_.notify_all();
  log::write(component, log::Level::warn, message, fields);
}

void RefusalLog::flush(Clock::time_point now) {
  struct Count {
    Id id;
    std::string key_name;
    std::size_t repeated;
  };
  std::vector<Count> counts;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = kinds_.begin(); it != kinds_.end();) {
      Kind& k = it->second;
      if (now - k.since < window_) {
        ++it;
        continue;
      }
      if (k.repeated == 0) {
        it = kinds_.erase(it);
        continue;
      }
      counts.push_back({it->first, k.key_name, k.repeated});
      // The kind stays, with a new window: for a one-minute window and refusals at 0, 10 and 20 s,
      // a flush at 60 s logs repeated=2, and one at 120 s with nothing new forgets it.
      k.repeated = 0;
      k.since = now;
      ++it;
    }
  }
  for (const auto& c : counts) {
    log::write(std::get<0>(c.id), log::Level::warn, std::get<1>(c.id),
               {{c.key_name, std::get<2>(c.id)}, {"repeated", c.repeated}});
  }
}

void RefusalLog::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (kinds_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto next = Clock::time_point::max();
    for (const auto& [id, k] : kinds_) next = std::min(next, k.since + window_);
    if (wake_.wait_until(lock, next) == std::cv_status::timeout || Clock::now() >= next) {
      // flush() locks mutex_ itself, and std::mutex isn't recursive.
      lock.unlock();
      flush(Clock::now());
      lock.lock();
    }
  }
}

RefusalLog& refusal_log() {
  static RefusalLog log([] {
    const char* ms = std::getenv("MORVEL_REFUSAL_WINDOW_MS");
    // Unset, zero, negative or non-numeric text all end up as the one-minute default.
    const long n = ms ? std::atol(ms) : 0;
    return n > 0 ? std::chrono::duration_cast<RefusalLog::Clock::duration>(std::chrono::milliseconds(n))
                 : std::chrono::duration_cast<RefusalLog::Clock::duration>(std::chrono::minutes(1));
  }());
  return log;
}

}  // namespace morvel::http
