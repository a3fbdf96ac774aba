#pragma once
// The absolute path text services that name items by path take: "/" and each segment, then
// "/" and a further name when one is given, nothing escaped; "/" for the root.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::engine::cloud {

std::string cloud_slash_path(const std::vector<std::string>& segments,
                             std::optional<std::string_view> name = std::nullopt);

}  // namespace quillon::engine::cloud
