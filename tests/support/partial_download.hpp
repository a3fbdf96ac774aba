#pragma once
// A local file as an earlier, interrupted run of the same download leaves it: the bytes that
// arrived, carrying the download's partial-download mark. A resumed download continues such a
// file from its end; any other file of the name is first checked against the server's bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/local_transfer.hpp"
#include "support/temp_dir.hpp"

namespace quillon::test {

// The mark a test's download request carries (TransferRequest::partial_mark), where the
// session gives each download one made of its server, path and size.
inline constexpr std::string_view kDownloadMark = "the download of this test";

// Gives the file at `path` the mark this download's own interrupted run leaves on it.
inline void mark_partial_download(const std::filesystem::path& path,
                                  std::string_view mark = kDownloadMark) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_TRUE(engine::put_partial_mark(fd, mark)) << path << ": " << std::strerror(errno);
  ::close(fd);
}

// The value of the attribute `name` of the file at `path` as it is stored; none without one.
inline std::optional<std::string> read_xattr(const std::filesystem::path& path, const char* name) {
  const ssize_t length = ::getxattr(path.c_str(), name, nullptr, 0);
  if (length < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(length), '\0');
  const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// Copies the file at `from` to `to` with its attributes, as `cp -a` or `rsync -X` do: the copy
// carries the mark of the file it was copied from.
inline void copy_with_attributes(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  if (auto kept = read_xattr(from, engine::kPartialMarkAttribute)) {
    ASSERT_EQ(::setxattr(to.c_str(), engine::kPartialMarkAttribute, kept->data(), kept->size(), 0),
              0);
  }
}

// Writes `bytes` to `path` as this download's own interrupted run left them.
inline void write_partial_download(const std::filesystem::path& path, std::string_view bytes,
                                   std::string_view mark = kDownloadMark) {
  write_file(path, bytes);
  mark_partial_download(path, mark);
}

}  // namespace quillon::test
