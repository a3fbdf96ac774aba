#include "engine/cloud/folder_chain.hpp"

#include "engine/cloud/log_lines.hpp"

namespace quillon::engine::cloud {

boost::asio::awaitable<CloudResult<std::string>> cloud_folder_chain_id(
    const CommandContext& ctx, PathCache& cache, const core::ServerPath& path,
    const PathCache::FindChild& find_folder, const MakeFolder* make) {
  CachedItem current = cache.root();
  // Below a folder made here nothing exists yet: no lookup is needed there.
  bool made_one = false;
  std::vector<std::string> walked;
  walked.reserve(path.segments.size());
  for (const auto& segment : path.segments) {
    walked.push_back(segment);
    if (auto cached = cache.find(walked); cached && cached->is_dir && cached->name == segment) {
      current = std::move(*cached);
      continue;
    }
    std::optional<CachedItem> found;
    if (!made_one) {
      auto looked_up = co_await find_folder(current, segment);
      if (!looked_up) co_return std::unexpected(looked_up.error());
      if (*looked_up && (*looked_up)->is_dir) found = std::move(**looked_up);
    }
    if (found) {
      current = std::move(*found);
    } else if (make) {
      auto made = co_await (*make)(current, segment);
      if (!made) co_return std::unexpected(made.error());
      current = CachedItem{std::move(*made), segment, true};
      made_one = true;
    } else {
      co_return std::unexpected(
          cloud_log_not_found(ctx, "Folder", core::server_path_display(path)));
    }
    if (auto kept = cache.put(ctx, walked, current); !kept) co_return std::unexpected(kept.error());
  }
  co_return current.id;
}

}  // namespace quillon::engine::cloud
