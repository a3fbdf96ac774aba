#include "platform/local_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillon::platform {

namespace {
std::string error_text(int error) { return std::generic_category().message(error); }
}  // namespace

std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return std::unexpected(error_text(error));
  // A file system without the flag. A file is linked under the new name first (which fails
  // when the name is taken) and then unlinked; a folder is checked before the rename.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(error_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(error_text(errno));
    if (::unlink(from.c_str()) != 0) {
      const int unlink_error = errno;
      ::unlink(to.c_str());
      return std::unexpected(error_text(unlink_error));
    }
    return {};
  }
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(error_text(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(error_text(errno));
  return {};
}

std::expected<void, std::string> delete_local_path(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error) return std::unexpected(error.message());
  if (status.type() == std::filesystem::file_type::directory) {
    // remove_all never follows the links it meets.
    std::filesystem::remove_all(path, error);
  } else {
    std::filesystem::remove(path, error);  // a link itself, whatever it points to
  }
  if (error) return std::unexpected(error.message());
  return {};
}

}  // namespace quillon::platform
