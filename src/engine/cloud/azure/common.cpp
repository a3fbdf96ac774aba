/*
 * Judges and decodes the texts Azure services send, turns an account key into wiped memory, and
 * drives a paged listing by looping over a caller's send and read functions until a page names no
 * next marker.
 */
#include "engine/cloud/azure/common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <pugixml.hpp>

#include "core/base64.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/xml_text.hpp"

namespace quillon::engine::cloud::azure {

bool azure_is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<engine::SecretBytes> azure_decode_account_key(std::string_view text) {
  // The buffer starts at the upper bound and shrinks to the real length, so the key is decoded
  // straight into wiped memory with no plain copy.
  engine::SecretBytes bytes(core::base64_decoded_size_bound(text.size()));
  const auto length = core::base64_decode_to(text, {}, bytes.data());
  if (!length || *length == 0) return std::nullopt;
  bytes.resize(*length);
  return bytes;
}

Task<CloudResult<void>> azure_walk_listing(const CommandContext& ctx, AzureListingSend send,
                                           AzureListingRead read, std::string_view unreadable) {
  auto step = [&](const std::optional<std::string>& marker) -> Task<CloudResult<PageStep>> {
    auto reply = co_await send(marker);
    if (!reply) co_return std::unexpected(reply.error());
    auto xml = co_await cloud_read_xml_reply(std::move(*reply), ctx, unreadable);
    if (!xml) co_return std::unexpected(xml.error());
    const pugi::xml_node root = xml->root();
    const std::size_t items = read(root);
    std::string next = xml_child_text(root, "NextMarker");
    // An empty or absent "NextMarker" ends the walk; the item count doesn't, because empty pages
    // are followed too.
    co_return PageStep{items, next.empty() ? std::nullopt : std::optional(std::move(next))};
  };
  co_return co_await cloud_walk_pages(ctx, step, {.follow_empty_pages = true});
}

}  // namespace quillon::engine::cloud::azure
