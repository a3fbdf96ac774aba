// Box names, listing entries, conflicts and the pieces of the site's addresses and renewals.
#include <fmt/format.h>

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/lookalike_names.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/timestamps.hpp"

namespace quillon::engine::cloud::box {

namespace {

// What Box cannot store: backslash, control characters and DEL.
constexpr LookalikeRange kRefused[] = {
    {U'\\', U'\\', 0xFF3C},
    {0x01, 0x1F, 0x2401},
    {0x7F, 0x7F, 0x2421},
};

}  // namespace

// A backslash goes out as U+FF3C and comes back from a listing as a backslash. Both directions
// must share one table, or a name sent would not match the name listed.
std::string box_encode_name(std::string_view name) { return lookalike_encode_name(name, kRefused); }

std::string box_decode_name(std::string_view name) { return lookalike_decode_name(name, kRefused); }

std::expected<Page<BoxItem>, std::string> box_read_page(std::string& text) {
  enum Field { kType, kStatus, kId, kName, kSize, kContentModified, kModified };
  // The order must follow Field, whose values index f in item_of: kStatus is 1, so item_status
  // stands second.
  static constexpr std::string_view kFields[] = {
      "type", "item_status", "id", "name", "size", "content_modified_at", "modified_at"};
  const auto item_of = [](auto f) -> std::optional<BoxItem> {
    const auto type = f[kType].as_text();
    if (!type || (*type != "file" && *type != "folder")) return std::nullopt;
    // Only a status that is present and not active drops an entry, so trashed items stay out while
    // an entry without the field is still listed.
    if (const auto status = f[kStatus].as_text(); status && *status != "active") {
      return std::nullopt;
    }
    const auto id = f[kId].as_text();
    const auto name = f[kName].as_text();
    if (!id || !name) return std::nullopt;
    BoxItem item;
    item.id = std::string(*id);
    item.name = box_decode_name(*name);
    item.is_dir = *type == "folder";
    item.size = cloud_json_or_text_size(f[kSize]);
    auto time = f[kContentModified].as_text();
    // The item's own time steps in only when the content's time is missing or not text.
    if (!time) time = f[kModified].as_text();
    if (time) item.modified = parse_cloud_timestamp(*time);
    return item;
  };
  return cloud_read_json_page<BoxItem>(text, "entries", kFields, "next_marker", item_of);
}

std::vector<DirEntry> box_items_to_entries(std::vector<BoxItem> items) {
  std::vector<CloudListItem> listed;
  listed.reserve(items.size());
  for (auto& item : items) {
    // Filled by position, so this order must match the members of CloudListItem.
    listed.push_back(
        {item.size, std::move(item.id), item.is_dir, std::move(item.name), item.modified});
  }
  return cloud_items_to_entries(std::move(listed));
}

std::optional<std::pair<std::string, std::string>> box_conflict_item(const json& reply) {
  const json* info = json_member(reply, "context_info");
  const json* conflicts = info && info->is_object() ? json_member(*info, "conflicts") : nullptr;
  if (!conflicts) return std::nullopt;
  const json* item = conflicts;
  // The conflict may be one object or an array; of an array the first element counts, and an empty
  // one gives nothing.
  if (conflicts->is_array()) {
    if (conflicts->empty()) return std::nullopt;
    item = &conflicts->front();
  }
  if (!item->is_object()) return std::nullopt;
  auto id = json_text_member(*item, "id");
  if (!id) return std::nullopt;
  // A missing type becomes an empty string, which matches neither "folder" in make_folder nor
  // "file" in send_file.
  return std::pair{*id, json_text_member(*item, "type").value_or("")};
}

// Ranges include both ends, hence the minus one. A size of 25 in parts of 10 gives bytes 0-9/25,
// 10-19/25 and 20-24/25; a size of 0 gives no range.
std::vector<std::string> box_part_ranges(std::uint64_t size, std::uint64_t part_size) {
  std::vector<std::string> out;
  // A part size of 0 would never move offset on, so it ends the loop at once.
  for (std::uint64_t offset = 0; offset < size && part_size > 0; offset += part_size) {
    const std::uint64_t length = std::min(part_size, size - offset);
    out.push_back(fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
  }
  return out;
}

std::pair<std::string, std::string> box_bases(std::string_view host, std::uint16_t port,
                                              const BoxHosts& hosts) {
  std::string_view text = core::trim_unicode_whitespace(host);
  while (text.ends_with('/')) text.remove_suffix(1);
  // An empty host, or api_host in any letter case, gives the configured pair, and port plays no
  // part. The trimming above lets a host with a closing slash match too.
  if (text.empty() || core::ascii_iequals(text, hosts.api_host)) return {hosts.api, hosts.upload};
  const std::string base = cloud_site_base_url(text, port);
  return {base + "/2.0", base + "/api/2.0"};
}

// Slots are never erased and sit behind unique_ptr, so the returned reference stays valid while
// the map grows. The mutex covers only the lookup; a slot's renewals have renewed_mutex.
BoxTokenSlot& box_token_slot(const std::string& token_url, const std::string& client_id) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<BoxTokenSlot>> slots;
  std::lock_guard lock(mutex);
  auto& slot = slots[{token_url, client_id}];
  if (!slot) slot = std::make_unique<BoxTokenSlot>();
  return *slot;
}

// Follows the recorded renewals from an older token to the newest. If R1 was renewed to a token
// with R2, and that to one with R3, a password holding R1 is replaced twice and comes back as the
// JSON with R3. One that can't be parsed, or has no refresh token, comes back unchanged.
std::string box_take_over(BoxTokenSlot& slot, std::string password) {
  std::lock_guard lock(slot.renewed_mutex);
  // The bound ends a cycle, such as a renewal that handed back the refresh token it was made with.
  for (int pass = 0; pass < 64; ++pass) {
    const auto token = oauth_token_from_json(password);
    if (!token || token->refresh_token.empty()) break;
    const auto newer =
        std::find_if(slot.renewed.begin(), slot.renewed.end(),
                     [&](const auto& pair) { return pair.first == token->refresh_token; });
    if (newer == slot.renewed.end()) break;
    password = newer->second;
  }
  return password;
}

// The key is the refresh token that was used up, which is what box_take_over searches for.
void box_record_renewal(BoxTokenSlot& slot, std::string old_refresh, std::string json) {
  std::lock_guard lock(slot.renewed_mutex);
  slot.renewed.emplace_back(std::move(old_refresh), std::move(json));
}

}  // namespace quillon::engine::cloud::box
