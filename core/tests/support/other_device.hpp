#pragma once
// A folder on a second file system: in /dev/shm (memory), when that is not the device of `disk`.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace morvel_test {

class OtherDeviceDir {
 public:
  // Empty path() with a reason in why() when there is no second file system here.
  explicit OtherDeviceDir(const std::filesystem::path& disk) {
    std::string tmpl = "/dev/shm/morvel-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      why_ = "no /dev/shm here";
      return;
    }
    struct stat a {}, b {};
    if (::stat(tmpl.c_str(), &a) != 0 || ::stat(disk.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      why_ = "/dev/shm is on the same file system as " + disk.string();
      return;
    }
    path_ = tmpl;
  }
  OtherDeviceDir(const OtherDeviceDir&) = delete;
  OtherDeviceDir& operator=(const OtherDeviceDir&) = delete;
  ~OtherDeviceDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path path_;
  std::string why_;
};

}  // namespace morvel_test
