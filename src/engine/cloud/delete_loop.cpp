/*
 * Both entry points differ only in how a name is worded for the log; one shared coroutine awaits
 * the deletions strictly in turn.
 */
#include "engine/cloud/delete_loop.hpp"

#include <fmt/format.h>

namespace quillon::engine::cloud {

namespace {

// The parameters are references held across each suspension, so the caller's objects must outlive
// the awaited call.
boost::asio::awaitable<CommandResult> delete_all(
    const CommandContext& ctx, const std::vector<std::string>& names, const DeleteOne& remove,
    const std::function<std::string(const std::string&)>& shown) {
  // Also the result for an empty list.
  CommandResult remembered = CommandResult::Ok;
  for (const auto& name : names) {
    send_log(ctx, core::LogKind::Status, fmt::format("Deleting {}", shown(name)));
    const CommandResult result = co_await remove(name);
    if (result == CommandResult::Ok) continue;
    if (result == CommandResult::FailedFinal || result == CommandResult::Cancelled ||
        result == CommandResult::TimedOut) {
      // Takes precedence over a failure remembered earlier, which is dropped.
      co_return result;
    }
    // A later success doesn't clear this: if only the second of three names fails here, the third
    // is still tried and the second's result is returned.
    remembered = result;
  }
  co_return remembered;
}

}  // namespace

boost::asio::awaitable<CommandResult> cloud_delete_each(const CommandContext& ctx,
                                                        const std::vector<std::string>& names,
                                                        const DeleteOne& remove) {
  const std::function<std::string(const std::string&)> shown = [](const std::string& name) {
    return name;
  };
  // Awaited here, since `shown` lives in this coroutine's frame and delete_all only refers to it.
  co_return co_await delete_all(ctx, names, remove, shown);
}

boost::asio::awaitable<CommandResult> cloud_delete_in(const CommandContext& ctx,
                                                      const core::ServerPath& directory,
                                                      const std::vector<std::string>& names,
                                                      const DeleteOne& remove) {
  const std::function<std::string(const std::string&)> shown = [&](const std::string& name) {
    return core::server_path_format_file(directory, name);
  };
  co_return co_await delete_all(ctx, names, remove, shown);
}

}  // namespace quillon::engine::cloud
