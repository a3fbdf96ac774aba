// Folder listings: the children's link ids page by page, their details in batches of 100, each
// name decrypted and its signature checked, sizes and times from the encrypted details when the
// site asks for original sizes.
#include <fmt/format.h>

#include <limits>

#include "core/unicode.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/protondrive/backend.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::protondrive {

using core::LogKind;
using nlohmann::json;

namespace {

constexpr auto kChildrenFresh = std::chrono::seconds(60);
constexpr std::size_t kDetailsBatch = 100;

}  // namespace

Task<CloudResult<std::vector<json>>> ProtonDriveBackend::list_children(const CommandContext& ctx,
                                                                       const std::string& link_id) {
  const auto now = std::chrono::steady_clock::now();
  if (const auto cached = children_cache_.find(link_id); cached != children_cache_.end()) {
    if (now < cached->second.fetched || now - cached->second.fetched < kChildrenFresh) {
      co_return cached->second.items;
    }
  }
  const std::string url =
      fmt::format("/drive/v2/volumes/{}/folders/{}/children", volume_id_, link_id);
  std::vector<std::string> ids;
  std::string previous;
  std::string next = url;
  for (;;) {
    auto page = co_await get_json(ctx, next);
    if (!page) co_return std::unexpected(page.error());
    const json& links = proton_json_member(*page, "LinkIDs");
    if (links.is_array()) {
      for (const json& id : links) {
        if (id.is_string()) ids.push_back(id.get<std::string>());
      }
    }
    const std::string anchor = proton_json_text(*page, "AnchorID");
    if (!proton_json_flag(*page, "More")) break;
    if (anchor.empty() || anchor == previous) break;
    previous = anchor;
    next = url + "?" + form_urlencode({{"AnchorID", anchor}});
  }
  std::vector<json> items;
  items.reserve(ids.size());
  for (std::size_t start = 0; start < ids.size(); start += kDetailsBatch) {
    json batch = json::array();
    for (std::size_t i = start; i < std::min(ids.size(), start + kDetailsBatch); ++i) {
      batch.push_back(ids[i]);
    }
    const json body = {{"LinkIDs", std::move(batch)}};
    auto reply =
        co_await post_json(ctx, fmt::format("/drive/v2/volumes/{}/links", volume_id_), body);
    if (!reply) co_return std::unexpected(reply.error());
    json& links = (*reply)["Links"];
    if (links.is_array()) {
      for (json& link : links) items.push_back(std::move(link));
    }
  }
  children_cache_[link_id] = Children{now, items};
  co_return items;
}

Task<ListResult> ProtonDriveBackend::list(const CommandContext& ctx, const core::ServerPath& path,
                                          std::string_view text, bool, bool, bool) {
  auto target = core::server_path_resolve_in_folder(path, text);
  if (!target) {
    cloud_log_error(ctx, fmt::format("The path {} can't be resolved", text));
    co_return std::unexpected(reset_after_failure(CommandResult::Failed));
  }
  auto folder = co_await resolve_folder(ctx, *target);
  if (!folder) co_return std::unexpected(reset_after_failure(to_command_result(folder.error())));
  const std::string id = proton_link_id(folder->item);
  children_cache_.erase(id);
  auto items = co_await list_children(ctx, id);
  if (!items) co_return std::unexpected(reset_after_failure(to_command_result(items.error())));

  DirListing listing = dir_listing_new(*target);
  const std::string shown = core::server_path_display(*target);
  for (const json& item : *items) {
    const json& link = proton_json_member(item, "Link");
    if (proton_json_int(link, "State") != 1) continue;
    const KeyList keys = keys_for_emails(
        {proton_json_text(link, "NameSignatureEmail"), proton_json_text(link, "SignatureEmail")});
    std::string reason;
    std::string name;
    if (keys.empty()) {
      reason = "No key to check the signature of a name";
    } else {
      auto plain = proton_decrypt_message({folder->key}, proton_json_text(link, "Name"),
                                          SignatureCheck::required(keys));
      if (!plain) {
        reason = plain.error();
      } else {
        name.assign(crypto::text_of(*plain));
        if (!core::is_valid_utf8(name)) reason = "A name isn't valid UTF-8";
      }
    }
    if (!reason.empty()) {
      cloud_log_error(ctx, fmt::format("Skipped an item in {}: {}", shown, reason));
      continue;
    }
    // A name that cannot be one segment of a path never reaches the listing.
    if (!listing_name_usable(name)) {
      send_log(ctx, LogKind::Trace1,
               fmt::format("Left out {} in {}: the name can't be a file name", quoted_name(name),
                           shown));
      continue;
    }
    DirEntry entry;
    entry.name = std::move(name);
    const std::int64_t type = proton_json_int(link, "Type").value_or(0);
    const json& file = proton_json_member(item, "File");
    std::optional<std::uint64_t> encrypted;
    if (auto size = proton_json_int(file, "TotalEncryptedSize"); size && *size >= 0) {
      encrypted = static_cast<std::uint64_t>(*size);
    }
    std::optional<core::FileTime> time;
    {
      const std::int64_t seconds = proton_json_int(link, "ModifyTime").value_or(0);
      constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
      if (seconds > -kLimit && seconds < kLimit)
        time = core::FileTime(std::chrono::seconds(seconds));
    }
    if (type == 1) {
      entry.is_dir = true;
    } else {
      entry.size = encrypted;
      if (report_original_size_) {
        auto node = unlock_node(*folder->key, item);
        std::expected<FileDetails, std::string> details =
            node ? read_file_details(*node->key, item)
                 : std::expected<FileDetails, std::string>(std::unexpected(node.error()));
        if (!details) {
          send_log(
              ctx, LogKind::Trace1,
              fmt::format("Could not read the details of {}: {}", entry.name, details.error()));
        } else {
          if (details->size) entry.size = details->size;
          if (details->modified) time = details->modified;
        }
      }
    }
    entry.mtime = time;
    entry.mtime_precision = time ? kTimePrecisionSecond : kTimePrecisionNone;
    listing.entries.push_back(std::move(entry));
  }
  home_path_ = *target;
  co_return listing;
}

}  // namespace quillon::engine::cloud::protondrive
