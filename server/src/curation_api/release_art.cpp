// The release folder's cover image kept as a kept track's art. The image comes from an Inbox
// folder, so it is opened without following a link, must be a regular file of at most 20 MiB, and
// is written under a temporary name that one rename puts in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "curation_api/curation_api.hpp"
#include "morvel_core/covers.hpp"
#include "morvel_core/tags.hpp"
#include "morvel_core/text.hpp"

namespace morvel::curation_api {
namespace {

namespace fs = std::filesystem;

constexpr off_t k_art_limit = 20 * 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; false when the close reported an error (a write that didn't reach the disk).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// The whole image, or nothing when it isn't a regular file of at most the limit.
std::optional<std::string> read_image(const fs::path& path) {
  const Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return std::nullopt;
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

bool write_replacing(const fs::path& to, const std::string& data) {
  const fs::path temp = to.parent_path() / ("." + to.filename().string() + ".morvel-tmp");
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(out.get(), data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == data.size() && out.close() && ::rename(temp.c_str(), to.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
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
    write_replacing(art_dir / (plan.id + "." + art_extension(*cover)), *data);
  } catch (...) {
    // The art is a nicety: a keep never fails for it.
  }
}

}  // namespace morvel::curation_api
