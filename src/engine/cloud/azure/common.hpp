#pragma once
// Pieces that the Azure Blob Storage and Azure Files backends share: reading the texts the
// services send, the account key, the closing line of a transfer and the deletion of several
// files.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_path.hpp"
#include "engine/backend.hpp"
#include "engine/cloud/request.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::azure {

// Whether every character is visible ASCII (0x20 to 0x7E) or a tab.
bool azure_is_visible_ascii(std::string_view text);
// Standard padded base64 decoded into memory that is wiped when released; none when the text
// is not base64 or holds no bytes.
std::optional<engine::SecretBytes> azure_decode_account_key(std::string_view text);

// Logs "Transfer complete", "Transfer cancelled" or "Transfer failed" for the result and
// returns it.
CommandResult azure_transfer_closing_line(const CommandContext& ctx, CommandResult result);

// Deletes the names in order, logging "Deleting {}" before each: a refused sign-in, a cancel
// or a busy server stops the run with its result; any other failure is remembered and the
// next name follows, and the run then ends with Failed.
using AzureDeleteOne = std::function<Task<CloudResult<void>>(const std::string& name)>;
Task<CommandResult> azure_delete_names(const CommandContext& ctx, const core::ServerPath& directory,
                                       const std::vector<std::string>& names,
                                       AzureDeleteOne delete_one);

}  // namespace quillon::engine::cloud::azure
