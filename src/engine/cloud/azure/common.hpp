#pragma once
// Pieces that the Azure Blob Storage and Azure Files backends share: reading the texts the
// services send, the account key and the pages of a listing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace quillon::engine::cloud::azure
