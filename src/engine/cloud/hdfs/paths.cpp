#include "engine/cloud/hdfs/paths.hpp"

#include "core/percent.hpp"

namespace quillon::engine::cloud::hdfs {

std::vector<std::string> hdfs_path_segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(core::percent_encode_component(piece));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace quillon::engine::cloud::hdfs
