#pragma once
// How OneDrive's failed replies read: Graph's {"error": {"code", "message", "innererror"}}
// as one sentence after "OneDrive: ", and the kind of failure the status means.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "engine/cloud/json_call.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud::onedrive {

struct GraphFailure {
  std::string text;  // without "OneDrive: "
  CommandResult kind = CommandResult::Failed;
  friend bool operator==(const GraphFailure&, const GraphFailure&) = default;
};

// "{message} ({code})", or whichever of the two the reply has, else "{status} {reason}" and
// the first 300 characters of the trimmed body; the inner code in brackets when it differs
// from the code, and a hint for a name conflict and a full drive. FailedFinal for 401, 403
// and 507, TimedOut for 429 and the other 5xx, Failed for the rest. `body` is the parsed
// reply (null when it is not JSON), `text` the body as read.
GraphFailure onedrive_failure(std::uint16_t status, const nlohmann::json& body,
                              std::string_view text);

// Logs "OneDrive: {sentence}" as an error and gives the kind.
CommandResult onedrive_report(const CommandContext& ctx, std::uint16_t status,
                               const nlohmann::json& body, std::string_view text);

// Reads a failed reply (a body that cannot be read counts as empty) and reports it.
boost::asio::awaitable<CommandResult> onedrive_report_reply(const CommandContext& ctx,
                                                             HttpReply reply);

// The error reading of every Graph call: replies outside 200-299 are reported.
std::optional<CommandResult> onedrive_map_error(const CommandContext& ctx, std::uint16_t status,
                                                 const nlohmann::json& body, std::string_view text);

}  // namespace quillon::engine::cloud::onedrive
