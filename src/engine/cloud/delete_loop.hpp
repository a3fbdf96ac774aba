#pragma once
// The delete loop of every service: the names of a folder deleted one after another, each
// announced in the log. A failure that another name would meet as well (FailedFinal, a
// cancel, a server gone busy or away: TimedOut) ends the loop at once; any other failure is
// remembered and the next name tried, and the loop gives the last one remembered.
//
//   co_return co_await cloud_delete_in(ctx, directory, names,
//                                      [&](const std::string& name) -> Task<CommandResult> {...});
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/server_path.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"

namespace quillon::engine::cloud {

using DeleteOne = std::function<boost::asio::awaitable<CommandResult>(const std::string& name)>;

// Logs "Deleting {name}" before each name.
boost::asio::awaitable<CommandResult> cloud_delete_each(const CommandContext& ctx,
                                                        const std::vector<std::string>& names,
                                                        const DeleteOne& remove);
// Logs "Deleting {folder/name}" (the full path) before each name.
boost::asio::awaitable<CommandResult> cloud_delete_in(const CommandContext& ctx,
                                                      const core::ServerPath& directory,
                                                      const std::vector<std::string>& names,
                                                      const DeleteOne& remove);

}  // namespace quillon::engine::cloud
