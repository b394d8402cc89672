/*
 * Finds an ffmpeg to run, trying the folder of the server's own executable, then each PATH entry
 * in order, then three fixed places; the first match wins.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "transcode/transcoder.hpp"

namespace morvel::transcode {
namespace {

namespace fs = std::filesystem;

bool is_program(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so a link to a program counts, while a directory named ffmpeg
  // doesn't.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> own_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::optional<fs::path> find_ffmpeg() {
  if (const auto dir = own_folder(); dir && is_program(*dir / "ffmpeg")) return *dir / "ffmpeg";
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // An empty entry, as in ":/usr/bin", is skipped rather than taken as the current directory.
      if (!dir.empty() && is_program(fs::path(dir) / "ffmpeg")) return fs::path(dir) / "ffmpeg";
      // Tested after the lookup, so the last entry is tried too.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* fixed : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    if (is_program(fixed)) return fs::path(fixed);
  }
  return std::nullopt;
}

}  // namespace morvel::transcode
