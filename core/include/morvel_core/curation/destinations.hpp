#pragma once
// Process-wide guards around destination paths of the file work of keeps and undos.
//
// A reservation holds a destination from the moment a keep plans it until the plan is dropped
// (after it was recorded), so that two keeps running at the same time never pick the same name.
// A destination lock is held while a file is put at a destination: a transfer's temporary file is
// named after its destination, so two transfers to one destination must never run together.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "morvel_core/transfer.hpp"

namespace morvel_core::curation {

// A held reservation of one destination path; released when the last copy of its owner goes.
class Reservation {
  struct Key {
    explicit Key() = default;
  };

 public:
  Reservation(Key, std::string key) : key_(std::move(key)) {}
  // Reserves `path` for the caller; none when it is reserved already.
  static std::shared_ptr<const Reservation> try_reserve(const std::filesystem::path& path);
  // Whether some live reservation holds `path`.
  static bool is_reserved(const std::filesystem::path& path);

  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// Holds the process-wide lock of one destination path for the length of a scope; waits while
// another thread holds it.
class DestinationLock {
 public:
  explicit DestinationLock(const std::filesystem::path& path);
  DestinationLock(const DestinationLock&) = delete;
  DestinationLock& operator=(const DestinationLock&) = delete;
  ~DestinationLock();

 private:
  std::string key_;
};

// The text that identifies a destination for both guards: the path made lexically normal.
std::string destination_key(const std::filesystem::path& path);

// Puts a leftover temporary file of a transfer to `to` (one that an interrupted earlier run left,
// since the caller holds the destination's lock) aside under a new hidden name, so that the next
// transfer can start; the file itself is never deleted. Returns "" when there was none or it was
// moved aside, else the error text.
std::string set_aside_stale_temp(transfer::Fs& fs, const std::filesystem::path& to);

}  // namespace morvel_core::curation
