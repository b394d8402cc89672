#pragma once
// Refusals that may come by the thousand (one device sending the same bad request in a loop): the
// first of each kind is logged at WARN as it is; those that follow within the window (a minute) are
// only counted, and the count is logged when the window is over, with the same message, the kind's
// key and "repeated=N". A kind is a component, a message and a key (the caller's device, say); a
// kind that stays quiet for a whole window is forgotten, so its next refusal is logged in full.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "morvel_core/log.hpp"

namespace morvel::http {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  // `window`: how long repeats are counted before their count is logged. With `background`, a
  // thread of its own logs the counts on time; without, only flush() does (tests).
  explicit RefusalLog(Clock::duration window, bool background = true);
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // A refusal of the kind (component, message, key_name=key). `fields` are logged with the first
  // of its kind only, and should name the key too.
  void warn(std::string_view component, std::string_view message, std::string_view key_name, std::string_view key,
            std::initializer_list<morvel_core::log::Field> fields, Clock::time_point now = Clock::now());
  // Logs the counts of the windows that are over at `now`, and forgets the kinds that had none.
  void flush(Clock::time_point now);

 private:
  struct Kind {
    std::string key_name;
    Clock::time_point since;  // the window's start
    std::size_t repeated = 0;
  };
  using Id = std::tuple<std::string, std::string, std::string>;  // component, message, key
  // Kinds kept at most: past it, a new kind's refusals are counted under the key "others".
  static constexpr std::size_t k_kinds = 256;

  void run();

  const Clock::duration window_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<Id, Kind> kinds_;
  std::thread thread_;
};

// The server's own, with the window from MORVEL_REFUSAL_WINDOW_MS when set (tests), else a minute.
RefusalLog& refusal_log();

}  // namespace morvel::http
