#pragma once
// How many handed-over connections each caller device holds open.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace morvel::http {

// Handed-over connections open per caller device. A slot gives its place back when dropped.
class DeviceCounts {
 public:
  class Slot {
   public:
    Slot(DeviceCounts& counts, std::string device) : counts_(&counts), device_(std::move(device)) {}
    Slot(Slot&& other) noexcept : counts_(std::exchange(other.counts_, nullptr)), device_(std::move(other.device_)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (counts_ != nullptr) counts_->give_back(device_);
    }

   private:
    DeviceCounts* counts_;
    std::string device_;
  };
  // A slot for `device` while it has fewer than `limit` open.
  std::optional<Slot> try_take(const std::string& device, std::size_t limit) {
    const std::lock_guard lock(mutex_);
    auto& n = open_[device];
    if (n >= limit) {
      if (n == 0) open_.erase(device);
      return std::nullopt;
    }
    ++n;
    return Slot(*this, device);
  }

 private:
  void give_back(const std::string& device) {
    const std::lock_guard lock(mutex_);
    if (const auto it = open_.find(device); it != open_.end() && --it->second == 0) open_.erase(it);
  }
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace morvel::http
