#pragma once
// WebHDFS request paths.
#include <string>
#include <string_view>
#include <vector>

namespace quillon::engine::cloud::hdfs {

// The pieces of the path between "/" (empty ones dropped), each percent-encoded.
std::vector<std::string> hdfs_path_segments(std::string_view path);

}  // namespace quillon::engine::cloud::hdfs
