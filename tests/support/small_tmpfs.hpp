#pragma once
// A file system of a few kilobytes mounted on a folder for a test's life (mounting needs
// root), for writes that fill the disk.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace quillon::test {

class SmallTmpfs {
 public:
  // Mounts a tmpfs with mount's `options` ("size=64k", and its owner where it is not root's)
  // on the folder, which must exist.
  SmallTmpfs(std::filesystem::path folder, std::string options) : folder_(std::move(folder)) {
    const std::vector<std::string> mount = {
        "mount", "-t", "tmpfs", "-o", std::move(options), "tmpfs", folder_.string()};
    const auto ran = platform::system_process_launcher().run(mount);
    mounted_ = ran && ran->success();
  }
  ~SmallTmpfs() {
    if (!mounted_) return;
    const std::vector<std::string> umount = {"umount", folder_.string()};
    (void)platform::system_process_launcher().run(umount);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace quillon::test
