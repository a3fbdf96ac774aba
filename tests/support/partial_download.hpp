#pragma once
// A local file as an earlier, interrupted run of the same download leaves it: the bytes that
// arrived, carrying the download's partial-download mark. A resumed download continues such a
// file from its end; any other file of the name is first checked against the server's bytes.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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
  EXPECT_EQ(::setxattr(path.c_str(), engine::kPartialMarkAttribute, mark.data(), mark.size(), 0), 0)
      << path << ": " << std::strerror(errno);
}

// Writes `bytes` to `path` as this download's own interrupted run left them.
inline void write_partial_download(const std::filesystem::path& path, std::string_view bytes,
                                   std::string_view mark = kDownloadMark) {
  write_file(path, bytes);
  mark_partial_download(path, mark);
}

}  // namespace quillon::test
