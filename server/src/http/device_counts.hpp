#pragma once
// How many handed-over connections each caller device holds open.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace morvel::http {

// Handed-over connections open per caller device. A slot gives its place back when dropped; the
// counts it gives back to live as long as it does (a closing connection may outlive the server).
class DeviceCounts {
  struct Counts {
    std::mutex mutex;
    std::unordered_map<std::string, std::size_t> open;
    void give_back(const std::string& device) {
      const std::lock_guard lock(mutex);
      if (const auto it = open.find(device); it != open.end() && --it->second == 0) open.erase(it);
    }
  };

 public:
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (counts_) counts_->give_back(device_);
    }

   private:
    friend class DeviceCounts;
    Slot(std::shared_ptr<Counts> counts, std::string device) : counts_(std::move(counts)), device_(std::move(device)) {}
    std::shared_ptr<Counts> counts_;
    std::string device_;
  };
  // A slot for `device` while it has fewer than `limit` open.
  std::optional<Slot> try_take(const std::string& device, std::size_t limit) {
    const std::lock_guard lock(counts_->mutex);
    auto& n = counts_->open[device];
    if (n >= limit) {
      if (n == 0) counts_->open.erase(device);
      return std::nullopt;
    }
    ++n;
    return Slot(counts_, device);
  }

 private:
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace morvel::http
