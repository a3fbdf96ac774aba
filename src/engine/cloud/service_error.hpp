#pragma once
// The error line of a service whose failed replies carry its own words in a JSON member:
// "{who} returned {status} {reason}: {words}", and the category of the status.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// FailedFinal for 401 and 403, TimedOut for 429 and 500-599, Failed for the rest.
CommandResult cloud_status_kind(std::uint16_t status);

// The service's words: the first of the members that is a JSON text in the body (one JSON
// object), else the body's first 300 characters; trimmed either way.
std::string cloud_service_words(std::string_view body, std::initializer_list<const char*> members);

// Logs "{who} returned {status} {reason}: {words}" ("<unknown status code>" for a status
// without a standard reason) and gives the status's category.
CommandResult cloud_log_service_error(const CommandContext& ctx, std::string_view who,
                                      std::uint16_t status, std::string_view body,
                                      std::initializer_list<const char*> members);

// Reads a failed reply of a service that answers with a JSON error ({"code", "message"}) and
// logs "The server returned {status} {reason}" followed by ": {code} - {message}", ": {code}"
// or ": {message}" (the message trimmed; without a JSON "message", the first 300 characters of
// the body). 401 gives FailedFinal; 429 and 500-599 TimedOut; any other status Failed.
boost::asio::awaitable<CommandResult> cloud_report_json_error(const CommandContext& ctx,
                                                              HttpReply reply);

}  // namespace quillon::engine::cloud
