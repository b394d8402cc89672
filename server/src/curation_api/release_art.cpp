// The release folder's cover image kept as a kept track's art. The image comes from an Inbox
// folder, so it is opened without following a link, must be a regular file of at most 20 MiB, and
// is written under a temporary name that one rename puts in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "async/blocking.hpp"
#include "curation_api/curation_api.hpp"
#include "morvel_core/art_copies.hpp"
#include "morvel_core/covers.hpp"
#include "morvel_core/durable_write.hpp"
#include "morvel_core/tags.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/unique_fd.hpp"

namespace morvel::curation_api {
namespace {

namespace fs = std::filesystem;

constexpr off_t k_art_limit = 20 * 1024 * 1024;

// The whole image, or nothing when it isn't a regular file of at most the limit.
std::optional<std::string> read_image(const fs::path& path) {
  const morvel_core::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::nullopt;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > k_art_limit) return std::nullopt;
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > static_cast<std::size_t>(k_art_limit)) return std::nullopt;  // grew while read
  }
  return data;
}

std::string art_extension(const fs::path& image) {
  std::string ext = image.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !morvel_core::text::is_valid_utf8(ext)) return "jpg";
  return morvel_core::text::to_lower(ext);
}

}  // namespace

void save_release_art(const morvel_core::config::Config& config, const morvel_core::curation::PlannedKeep& plan,
                      const fs::path& art_dir) {
  try {
    if (morvel_core::tags::front_cover(plan.from)) return;
    const auto* folder = config.folder_of(plan.from);
    if (folder == nullptr) return;
    const auto rel = plan.from.lexically_relative(folder->path);
    if (rel.empty() || std::distance(rel.begin(), rel.end()) < 2) return;
    const auto cover = morvel_core::covers::find_cover_image(folder->path / *rel.begin());
    if (!cover) return;
    const auto data = read_image(*cover);
    if (!data) return;
    std::error_code ec;
    fs::create_directories(art_dir, ec);
    if (ec) return;
    const auto to = art_dir / (plan.id + "." + art_extension(*cover));
    morvel_core::durable_write::replace_in_turn(to, art_dir / ("." + to.filename().string() + ".morvel-tmp"), *data);
  } catch (...) {
    // The art is a nicety: a keep never fails for it.
  }
}

boost::asio::awaitable<void> drop_release_art(const state::AppState& state, std::string track_id) {
  const auto art_dir = state.data_dir / "art";
  co_await async::blocking([&] { morvel_core::art_copies::remove_art_copy(art_dir, track_id); });
}

}  // namespace morvel::curation_api
