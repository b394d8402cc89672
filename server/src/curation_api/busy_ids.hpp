#pragma once
// The ids one keep request works on, held in the shared busy set from the start of the request
// until it ends, however it ends.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "state/guarded.hpp"

namespace morvel::curation_api {

class BusyIds {
 public:
  using Set = state::Guarded<std::set<std::string>>;

  // Takes each requested id that no keep holds yet (a repeated id once), in request order.
  BusyIds(std::shared_ptr<Set> set, const std::vector<std::string>& requested) : set_(std::move(set)) {
    set_->with([&](std::set<std::string>& busy) {
      for (const auto& id : requested) {
        if (busy.insert(id).second) ids_.push_back(id);
      }
    });
  }
  BusyIds(const BusyIds&) = delete;
  BusyIds& operator=(const BusyIds&) = delete;
  ~BusyIds() { release(); }

  const std::vector<std::string>& ids() const { return ids_; }

  // Gives the ids back (once).
  void release() noexcept {
    if (released_) return;
    released_ = true;
    try {
      set_->with([&](std::set<std::string>& busy) {
        for (const auto& id : ids_) busy.erase(id);
      });
    } catch (...) {
      // A poisoned set refuses every keep from now on anyway.
    }
  }

 private:
  std::shared_ptr<Set> set_;
  std::vector<std::string> ids_;
  bool released_ = false;
};

}  // namespace morvel::curation_api
