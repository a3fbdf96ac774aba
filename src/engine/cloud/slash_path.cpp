/*
 * Joins segments into an absolute path; a name that is present but empty still adds its slash
 * ("/a/").
 */
#include "engine/cloud/slash_path.hpp"

namespace quillon::engine::cloud {

std::string cloud_slash_path(const std::vector<std::string>& segments,
                             std::optional<std::string_view> name) {
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  if (name) out += "/" + std::string(*name);
  return out.empty() ? "/" : out;
}

}  // namespace quillon::engine::cloud
