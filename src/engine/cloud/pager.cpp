#include "engine/cloud/pager.hpp"

#include <fmt/format.h>

#include <set>

namespace quillon::engine::cloud::detail {

void log_repeated_page(const CommandContext& ctx) {
  // The marker itself stays out of the log: some services send signed links as markers.
  cloud_log_error(ctx, "The server sent the same page marker twice; the listing stops there.");
}

void log_page_cap(const CommandContext& ctx, std::size_t pages) {
  cloud_log_error(ctx, fmt::format("The listing stopped after {} pages; the folder may hold more "
                                   "entries.",
                                   pages));
}

}  // namespace quillon::engine::cloud::detail

namespace quillon::engine::cloud {

boost::asio::awaitable<CloudResult<bool>> cloud_walk_pages(
    const CommandContext& ctx,
    std::function<boost::asio::awaitable<CloudResult<PageStep>>(const std::optional<std::string>&)>
        fetch,
    std::size_t max_pages) {
  std::set<std::string> seen;
  std::optional<std::string> next;
  for (std::size_t pages = 0;; ++pages) {
    if (pages == max_pages) {
      detail::log_page_cap(ctx, pages);
      co_return false;
    }
    auto step = co_await fetch(next);
    if (!step) co_return std::unexpected(step.error());
    if (step->items == 0 || !step->next) co_return true;
    if (!seen.insert(*step->next).second) {
      detail::log_repeated_page(ctx);
      co_return false;
    }
    next = std::move(step->next);
  }
}

}  // namespace quillon::engine::cloud
