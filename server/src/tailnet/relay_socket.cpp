/*
 * Prepares the path for a relay socket without creating the socket itself. The length is checked
 * first, so a path too long to bind makes no folder; then the folder is made private, and only
 * then is an old socket file removed from it. Each failure throws with the path it concerns in
 * front.
 */
#include "tailnet/relay_socket.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "morvel_core/text.hpp"

namespace morvel::net {
namespace {

using morvel_core::text::path_text;

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw std::runtime_error(path_text(path) + ": " + what);
}

// The folder exists as a real folder of this user's, closed to everyone else.
void make_private_folder(const std::filesystem::path& dir) {
  // Makes one level only, so the data folder must already exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(dir, std::strerror(errno));
  struct stat st {};
  // lstat doesn't follow a symbolic link, so a link to a folder fails the next check.
  if (::lstat(dir.c_str(), &st) != 0) fail(dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) fail(dir, "not a folder");
  if (st.st_uid != ::geteuid()) fail(dir, "belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) fail(dir, std::strerror(errno));
}

}  // namespace

// One byte is kept for the closing NUL: Linux's 108-byte sun_path gives 107.
std::size_t longest_socket_path() { return sizeof(sockaddr_un::sun_path) - 1; }

std::filesystem::path prepare_relay_socket(const std::filesystem::path& data_dir, std::string_view name) {
  const std::filesystem::path dir = data_dir / "relay";
  const std::filesystem::path path = dir / name;
  if (path.native().size() > longest_socket_path()) {
    fail(path, "too long for a socket (" + std::to_string(path.native().size()) + " bytes, at most " +
                   std::to_string(longest_socket_path()) + ")");
  }
  make_private_folder(dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) fail(path, "something other than a socket is in the way");
    // ENOENT here means the file went away after lstat, which is the wanted result.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(path, std::strerror(errno));
  } else if (errno != ENOENT) {
    fail(path, std::strerror(errno));
  }
  return path;
}

}  // namespace morvel::net
