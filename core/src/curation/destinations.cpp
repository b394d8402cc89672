// Reservations and locks of destination paths, and leftover temporary files.

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include <sys/stat.h>

#include "morvel_core/curation/destinations.hpp"
#include "morvel_core/ids.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {
namespace {

constexpr std::string_view component = "morvel_core::curation";

struct Reserved {
  std::mutex mutex;
  std::unordered_set<std::string> keys;
};

Reserved& reserved() {
  static Reserved r;
  return r;
}

struct Locked {
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_set<std::string> keys;
};

Locked& locked() {
  static Locked l;
  return l;
}

// The longest prefix of `s` of at most `max` bytes that does not end inside a UTF-8 sequence.
std::string cut_utf8(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string destination_key(const std::filesystem::path& path) { return path.lexically_normal().native(); }

std::shared_ptr<const Reservation> Reservation::try_reserve(const std::filesystem::path& path) {
  auto key = destination_key(path);
  auto& r = reserved();
  const std::lock_guard lock(r.mutex);
  if (!r.keys.insert(key).second) return nullptr;
  return std::make_shared<const Reservation>(Key(), std::move(key));
}

bool Reservation::is_reserved(const std::filesystem::path& path) {
  auto& r = reserved();
  const std::lock_guard lock(r.mutex);
  return r.keys.count(destination_key(path)) > 0;
}

Reservation::~Reservation() {
  auto& r = reserved();
  const std::lock_guard lock(r.mutex);
  r.keys.erase(key_);
}

DestinationLock::DestinationLock(const std::filesystem::path& path) : key_(destination_key(path)) {
  auto& l = locked();
  std::unique_lock lock(l.mutex);
  l.released.wait(lock, [&] { return l.keys.count(key_) == 0; });
  l.keys.insert(key_);
}

DestinationLock::~DestinationLock() {
  auto& l = locked();
  {
    const std::lock_guard lock(l.mutex);
    l.keys.erase(key_);
  }
  l.released.notify_all();
}

std::string set_aside_stale_temp(transfer::Fs& fs, const std::filesystem::path& to) {
  const auto temp = transfer::temp_path_for(to);
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0) return {};
  // The caller holds the destination's lock, so no transfer of this process is writing it: an
  // interrupted run left it. It may be all that is left of a file, so it is kept, under a name
  // that no transfer uses.
  const std::string tag = ".stale-" + ids::new_id().substr(0, 8);
  const auto aside =
      to.parent_path() / (cut_utf8(temp.filename().native(), transfer::max_name_bytes - tag.size()) + tag);
  if (const auto ec = fs.rename(temp, aside)) {
    return "a temporary file is in the way at " + text::path_text(temp) + ": " + transfer::system_error_text(ec);
  }
  log::warn(component, "moved a leftover temporary file aside",
            {{"path", text::path_text(temp)}, {"now", text::path_text(aside)}});
  return {};
}

}  // namespace morvel_core::curation
