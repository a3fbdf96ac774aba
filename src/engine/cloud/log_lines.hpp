#pragma once
// The log lines many services write alike.
#include <string>
#include <string_view>

#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// Logs the first line of a sign-in, "Opening a connection to {shown}…", with the address as
// the service shows it: whole, without its scheme (cloud_split_address's rest) or its host
// alone (the rest's authority), as the service has always named it.
void cloud_log_opening(const CommandContext& ctx, std::string_view shown);
// Logs the text as an error line and gives Failed: a refusal the service words itself.
CommandResult cloud_log_refusal(const CommandContext& ctx, std::string text);
// Logs "{kind} {name} not found" and gives Failed.
CommandResult cloud_log_not_found(const CommandContext& ctx, std::string_view kind,
                                  std::string_view name);

}  // namespace quillon::engine::cloud
