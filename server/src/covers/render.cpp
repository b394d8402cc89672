/*
 * Turns a release's folder image, or a picture embedded in one of its files, into a square JPEG
 * kept in a cache folder. cover_blocking picks the source; render looks for a cached file, takes
 * the lock for that name, looks again, and only then decodes, scales, encodes and stores. The lock
 * table and the semaphore are shared by the whole process. All of this runs on the calling thread
 * and blocks it, and neither function takes a permit itself.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "cache_name/cache_name.hpp"
#include "covers/covers.hpp"
#include "covers/image.hpp"
#include "morvel_core/covers.hpp"
#include "morvel_core/log.hpp"
#include "morvel_core/os_error.hpp"
#include "morvel_core/tags.hpp"
#include "morvel_core/text.hpp"
#include "morvel_core/unique_fd.hpp"

namespace morvel::covers {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view k_component = "morvel::covers";

std::string os_text(int err) { return morvel_core::os_error_text(err); }

// The whole content of a regular file, or none when it is not one (missing, a folder, a FIFO).
// Files over `limit` bytes are refused with ImageError. Other failures throw runtime_error. A PNG
// is not read here when `png` is given: it is decoded into *png straight from the file instead.
std::optional<std::string> read_regular(const fs::path& path, std::uint64_t limit, bool missing_is_none,
                                        Image* png = nullptr, std::uint32_t side = 0) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the fstat check below then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Any failure to open counts as none here, not just a missing file.
    if (missing_is_none) return std::nullopt;
    throw std::runtime_error("reading " + morvel_core::text::path_text(path) + ": " + os_text(errno));
  }
  const morvel_core::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error(os_text(errno));
  if (!S_ISREG(st.st_mode)) {
    if (missing_is_none) return std::nullopt;
    throw std::runtime_error(morvel_core::text::path_text(path) + " is not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    throw ImageError("the image file is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB");
  }
  if (png != nullptr) {
    char head[8] = {};
    // pread leaves the file offset at 0, so a decoder reading from the descriptor still starts at
    // the signature.
    if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        is_png(std::string_view(head, sizeof head))) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      *png = decode_png_file(fd, side);
      // A present but empty string: the caller has to tell from the image's width that the picture
      // is already decoded.
      return std::string();
    }
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("reading " + morvel_core::text::path_text(path) + ": " + os_text(errno));
    // The file shrank after fstat; the resize below drops the unread tail.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// One lock per cache name: two renders of one picture never write the same ".tmp" at once, and the
// second finds the first's file.
class NameLocks {
 public:
  struct Lease {
    NameLocks* owner;
    std::string name;
    std::shared_ptr<std::mutex> mutex;
    ~Lease() {
      std::lock_guard guard(owner->mutex_);
      // A count of 2 means the map's pointer and this lease's own, so nobody else waits. With a
      // second render waiting it is 3 and the entry stays. take copies the pointer under the same
      // owner lock, so the count can't rise between check and erase.
      if (mutex.use_count() == 2) owner->locks_.erase(name);
    }
  };
  Lease take(const std::string& name) {
    std::lock_guard guard(mutex_);
    auto& slot = locks_[name];
    if (!slot) slot = std::make_shared<std::mutex>();
    return Lease{this, name, slot};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

NameLocks& name_locks() {
  static NameLocks locks;
  return locks;
}

void write_cache(const fs::path& cache, const fs::path& file, const std::string& jpeg) {
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) throw std::runtime_error("creating " + morvel_core::text::path_text(cache) + ": " + os_text(ec.value()));
  fs::path tmp = file;
  tmp.replace_extension(".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::runtime_error("writing " + morvel_core::text::path_text(tmp) + ": " + os_text(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < jpeg.size() && err == 0) {
    const ssize_t n = ::write(fd, jpeg.data() + done, jpeg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes becomes EIO, or the loop would never end.
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that a crash doesn't leave the final name on a half-written file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  // The rename is skipped after an earlier error, so readers see either no new file or a complete
  // one.
  if (err != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    if (err == 0) err = errno;
    fs::remove(tmp, ec);
    throw std::runtime_error("writing " + morvel_core::text::path_text(file) + ": " + os_text(err));
  }
}

}  // namespace

async::Semaphore& permits() {
  static async::Semaphore semaphore(4);
  return semaphore;
}

std::optional<std::string> render(const fs::path& source, bool embedded, bool large, const fs::path& cache) {
  struct stat st {};
  // A time before 1970 is refused because the unsigned cast below would wrap: -1 would become
  // 18446744073709551615.
  if (::stat(source.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  // Only regular files are read: a FIFO in a file's place would hold this thread.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const std::uint32_t side = large ? k_large_side : k_thumb_side;
  // Time and size go into the name, so an edited source is looked up under a new name instead of
  // matching its old JPEG.
  const std::string name = cache_name::cover_name(source, embedded, static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                                                  static_cast<std::uint64_t>(st.st_size), side);
  const fs::path file = cache / (name + ".jpg");
  const auto cached = [&] {
    try {
      return read_regular(file, k_image_file_limit, true);
    } catch (const std::exception&) {
      // An unreadable cache file counts as a miss and the picture is rendered again.
      return std::optional<std::string>();
    }
  };
  if (auto hit = cached()) return hit;

  const auto lease = name_locks().take(name);
  // Declared after the lease, so it unlocks first, while the lease still keeps the mutex alive.
  std::lock_guard one_render(*lease.mutex);
  if (auto hit = cached()) return hit;

  Image image;
  try {
    std::string bytes;
    if (embedded) {
      if (auto picture = morvel_core::tags::front_cover(source)) bytes.assign(picture->begin(), picture->end());
    } else {
      // Never none with missing_is_none false: failures throw, so the dereference holds.
      bytes = std::move(*read_regular(source, k_image_file_limit, false, &image, side));
    }
    // Width 0 means read_regular did not decode a PNG straight from the file.
    if (image.width == 0) image = decode_image(bytes, side);
  } catch (const ImageError& e) {
    morvel_core::log::warn(k_component, "can't decode cover image",
                           {{"path", morvel_core::text::path_text(source)}, {"error", std::string(e.what())}});
    return std::nullopt;
  }
  const std::string jpeg = encode_jpeg(cover_square(image, side), k_quality);
  write_cache(cache, file, jpeg);
  return jpeg;
}

std::optional<std::string> cover_blocking(const fs::path& release_folder, const std::vector<fs::path>& files,
                                          bool large, const fs::path& cache) {
  // A folder image settles the answer: if it can't be decoded, embedded pictures are not tried.
  if (const auto image = morvel_core::covers::find_cover_image(release_folder)) {
    return render(*image, false, large, cache);
  }
  // Skipped files count towards the three: if the first two are missing, only the third is
  // examined.
  for (std::size_t i = 0; i < files.size() && i < 3; ++i) {
    struct stat st {};
    if (::stat(files[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (morvel_core::tags::front_cover(files[i])) return render(files[i], true, large, cache);
  }
  return std::nullopt;
}

}  // namespace morvel::covers
