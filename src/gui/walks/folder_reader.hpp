#pragma once
// Reading one local folder for the walks that run off the window thread: the folder opened by
// its descriptor (entries are looked at relative to it) and an entry's time of last change.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/compare.hpp"

namespace quillon::gui::detail {

inline core::FileTime stat_file_time(const struct stat& st) {
  return core::FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// An open folder, closed when it goes; `dir` is null when the folder cannot be read.
struct FolderReader {
  DIR* dir = nullptr;
  explicit FolderReader(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
  }
  ~FolderReader() {
    if (dir != nullptr) ::closedir(dir);
  }
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
};

}  // namespace quillon::gui::detail
