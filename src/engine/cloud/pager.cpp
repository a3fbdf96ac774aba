#include "engine/cloud/pager.hpp"

#include <fmt/format.h>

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
