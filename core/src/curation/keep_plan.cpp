// Planning a keep: a free destination in the batch folder for each requested Inbox track.

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include <sys/stat.h>

#include "morvel_core/curation/keep.hpp"
#include "morvel_core/curation/names.hpp"
#include "morvel_core/text.hpp"

namespace morvel_core::curation {
namespace {

// The taken test could not give an answer: the track is not planned.
struct Unknown {
  std::string error;
};

// Whether a candidate destination is in use: on disk, in this request, in another keep's plan
// or by any track row, missing ones included (a missing track's drive or folder may come back, and
// its row holds its rating, like and plays). A free candidate is reserved on the spot, so the
// answer stays true until the plan is dropped. Anything that can't be checked is never taken for
// free.
class TakenTest {
 public:
  TakenTest(db::Connection& conn, std::set<std::string>& request) : conn_(conn), request_(request) {}

  bool operator()(const std::filesystem::path& candidate) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) return true;
    if (errno != ENOENT) fail(candidate, transfer::system_error_text({errno, std::system_category()}));
    if (request_.count(destination_key(candidate)) > 0) return true;
    try {
      auto st = conn_.prepare("SELECT 1 FROM tracks WHERE path = ?1");
      st.bind(1, text::path_text(candidate));
      if (st.step()) return true;
    } catch (const std::exception& e) {
      fail(candidate, e.what());
    }
    reservation_ = Reservation::try_reserve(candidate);
    return reservation_ == nullptr;
  }

  std::shared_ptr<const Reservation> take_reservation() { return std::move(reservation_); }

 private:
  [[noreturn]] static void fail(const std::filesystem::path& candidate, const std::string& why) {
    throw Unknown{"can't tell whether " + text::path_text(candidate) + " is free: " + why};
  }

  db::Connection& conn_;
  std::set<std::string>& request_;
  std::shared_ptr<const Reservation> reservation_;
};

std::string extension_of(const std::string& path) {
  const auto ext = std::filesystem::path(path).extension().native();
  return ext.empty() ? std::string() : text::lossy_utf8(ext.substr(1));
}

// The folder a track goes to: the batch folder, or with flatten off the track's folders inside
// its Inbox folder below it. None when the relative folders are not plain names (a stored path
// with "." or ".." parts) and would lead out of the batch folder.
std::optional<std::filesystem::path> destination_dir(const config::Config& config, const std::filesystem::path& root,
                                                     const std::filesystem::path& from,
                                                     const config::Folder& folder) {
  if (config.inbox.flatten) return root;
  auto dir = root;
  const auto rel = std::filesystem::path(rel_string(from, folder.path)).parent_path();
  for (const auto& part : rel) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    dir /= part;
  }
  return dir;
}

// The kept file's name: the rename template's, else the file's own (made safe only when it
// would not make a plain file name).
std::string file_name_for(const config::Config& config, const db::Track& track) {
  if (auto rendered = render_file_name(config.inbox.rename_template, track, extension_of(track.path))) {
    return *rendered;
  }
  const auto& own = track.file_name;
  if (own.empty() || own == "." || own == ".." || own.find('/') != std::string::npos || text::has_nul(own) ||
      own.size() > transfer::max_name_bytes) {
    return transfer::sanitize_file_name(own);
  }
  return own;
}

}  // namespace

KeepPlan plan_keep(db::Connection& conn, const config::Config& config, const std::vector<std::string>& ids,
                   std::string_view batch) {
  KeepPlan plan;
  if (!is_keep_batch(batch, config)) {
    for (const auto& id : ids) plan.failed.push_back({id, "that isn't a batch folder name"});
    return plan;
  }
  const auto root = config.keep_folder().path / std::string(batch);
  const auto tracks = get_tracks(conn, ids);
  std::set<std::string> request;

  for (const auto& id : ids) {
    const auto fail = [&](std::string error) { plan.failed.push_back({id, std::move(error)}); };
    const auto track = std::find_if(tracks.begin(), tracks.end(), [&](const db::Track& t) { return t.id == id; });
    if (track == tracks.end()) {
      fail("track not found");
      continue;
    }
    if (track->role != "inbox") {
      fail("already in the library");
      continue;
    }
    if (track->state == "missing" || track->state == "pending_delete") {
      fail("the file isn't available");
      continue;
    }
    const std::filesystem::path from = track->path;
    const auto* folder = config.folder_of(from);
    const auto dir = folder ? destination_dir(config, root, from, *folder) : std::nullopt;
    if (!dir) {
      fail("the file isn't inside an inbox folder");
      continue;
    }
    const auto name = file_name_for(config, *track);

    TakenTest taken(conn, request);
    std::filesystem::path to;
    try {
      if (config.inbox.on_collision == config::OnCollision::suffix) {
        to = transfer::with_suffix(*dir, name, std::ref(taken));
      } else {
        to = *dir / name;
        if (taken(to)) {
          fail("a file with that name is already in the batch");
          continue;
        }
      }
    } catch (const Unknown& e) {
      fail(e.error);
      continue;
    }
    request.insert(destination_key(to));
    plan.planned.push_back({id, from, to, taken.take_reservation()});
  }
  return plan;
}

}  // namespace morvel_core::curation
