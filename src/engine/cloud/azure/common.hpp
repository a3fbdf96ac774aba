#pragma once
// Pieces that the Azure Blob Storage and Azure Files backends share: reading the texts the
// services send, the account key, the pages of a listing, the closing line of a transfer and
// the deletion of several files.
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

namespace pugi {
class xml_node;
}  // namespace pugi

namespace quillon::engine::cloud::azure {

// Whether every character is visible ASCII (0x20 to 0x7E) or a tab.
bool azure_is_visible_ascii(std::string_view text);
// Standard padded base64 decoded into memory that is wiped when released; none when the text
// is not base64 or holds no bytes.
std::optional<engine::SecretBytes> azure_decode_account_key(std::string_view text);

// Walks the pages of a listing: `send` asks for the page at a marker (none for the first), its
// reply is read as XML (one that is not fails the listing after the reader's text, behind
// "{unreadable}: " when given), `read` takes the page's items from the root element and gives
// how many it held, and the root's "NextMarker" names the next page. A page that ran out of
// the server's time for one request may be empty and point to the next.
using AzureListingSend =
    std::function<Task<CloudResult<HttpReply>>(const std::optional<std::string>& marker)>;
using AzureListingRead = std::function<std::size_t(const pugi::xml_node& root)>;
Task<CloudResult<void>> azure_walk_listing(const CommandContext& ctx, AzureListingSend send,
                                           AzureListingRead read, std::string_view unreadable = {});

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
