// Folder listings: the children's link ids page by page, their details in batches of 100, each
// name decrypted and its signature checked on the blocking pool, sizes and times from the
// encrypted details when the site asks for original sizes.
#include <fmt/format.h>

#include <deque>
#include <limits>

#include "core/unicode.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/pager.hpp"
#include "engine/cloud/protondrive/backend.hpp"
#include "engine/cloud/protondrive/blocking_job.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"
#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::protondrive {

namespace {

constexpr auto kChildrenFresh = std::chrono::seconds(60);
constexpr std::size_t kDetailsBatch = 100;
constexpr std::size_t kChildrenPerJob = 50;
// As many as the runtime's pool has threads.
constexpr std::size_t kJobsAtOnce = 4;

// An active child to open, with the keys that may have signed its parts.
struct ChildToOpen {
  std::size_t index = 0;
  json item;
  KeyList name_signers;
  KeyList node_signers;     // with the details only
  KeyList details_signers;  // with the details only
};

// What opening a child gave: its name, or the reason it is left out; and with the details
// asked for, those or why they could not be read.
struct OpenedChild {
  std::size_t index = 0;
  std::string name;
  std::string reason;
  std::expected<FileDetails, std::string> details = FileDetails{};
};

OpenedChild open_child(const KeyRef& folder, const ChildToOpen& child, bool details) {
  const json& item = child.item;
  OpenedChild out;
  out.index = child.index;
  const json& link = proton_json_member(item, "Link");
  if (child.name_signers.empty()) {
    out.reason = "No key to check the signature of a name";
    return out;
  }
  auto plain = proton_decrypt_message({folder}, proton_json_text(link, "Name"),
                                      SignatureCheck::required(child.name_signers));
  if (!plain) {
    out.reason = plain.error();
    return out;
  }
  out.name.assign(crypto::text_of(*plain));
  if (!core::is_valid_utf8(out.name)) {
    out.reason = "A name isn't valid UTF-8";
    return out;
  }
  if (!details || proton_json_int(link, "Type") == 1) return out;
  // The file's own key only decrypts its details here, so it stays out of the key store.
  auto node = proton_open_node(*folder, item, child.node_signers, nullptr);
  if (!node) {
    out.details = std::unexpected(node.error());
    return out;
  }
  out.details = proton_open_file_details(*node->key, item, child.details_signers);
  return out;
}

}  // namespace

std::optional<PageStep> proton_read_children_page(const json& reply,
                                                  std::vector<std::string>& ids) {
  PageStep step;
  const json& links = proton_json_member(reply, "LinkIDs");
  if (links.is_array()) {
    step.items = links.size();
    for (const json& id : links) {
      if (!id.is_string()) continue;
      step.bytes += cloud_held_bytes(id.get_ref<const std::string&>());
      ids.push_back(id.get<std::string>());
    }
  }
  if (proton_json_flag(reply, "More")) {
    std::string next = proton_json_text(reply, "AnchorID");
    if (next.empty()) return std::nullopt;
    step.next = std::move(next);
  }
  return step;
}

DirEntry proton_link_entry(const json& item) {
  const json& link = proton_json_member(item, "Link");
  DirEntry entry;
  if (proton_json_int(link, "Type") == 1) {
    entry.is_dir = true;
  } else if (auto size = proton_json_int(proton_json_member(item, "File"), "TotalEncryptedSize");
             size && *size >= 0) {
    entry.size = static_cast<std::uint64_t>(*size);
  }
  entry.mtime = cloud_time_from_epoch_seconds(proton_json_int(link, "ModifyTime").value_or(0));
  entry.mtime_precision = entry.mtime ? kTimePrecisionSecond : kTimePrecisionNone;
  return entry;
}

Task<CloudResult<std::vector<json>>> ProtonDriveBackend::list_children(
    const CommandContext& ctx, const std::string& link_id, const ChildrenArrived* arrived) {
  const auto now = std::chrono::steady_clock::now();
  if (const auto cached = children_cache_.find(link_id); cached != children_cache_.end()) {
    if (now < cached->second.fetched || now - cached->second.fetched < kChildrenFresh) {
      co_return cached->second.items;
    }
  }
  const std::string url =
      fmt::format("/drive/v2/volumes/{}/folders/{}/children", volume_id_, link_id);
  std::vector<std::string> ids;
  auto page = [&](const std::optional<std::string>& anchor) -> Task<CloudResult<PageStep>> {
    std::string address = url;
    if (anchor) {
      const std::vector<std::pair<std::string, std::string>> query = {{"AnchorID", *anchor}};
      address += "?" + form_urlencode(query);
    }
    auto reply = co_await get_json(ctx, address);
    if (!reply) co_return std::unexpected(reply.error());
    auto step = proton_read_children_page(*reply, ids);
    if (!step) co_return std::unexpected(cloud_listing_without_marker(ctx));
    co_return std::move(*step);
  };
  auto walked = co_await cloud_walk_pages(ctx, page);
  if (!walked) co_return std::unexpected(walked.error());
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
    if (arrived) co_await (*arrived)(items);
  }
  children_cache_[link_id] = Children{now, items};
  co_return items;
}

Task<ListResult> ProtonDriveBackend::run_list(const CommandContext& ctx,
                                              const core::ServerPath& path, std::string_view text,
                                              bool, bool, bool) {
  auto target = core::server_path_resolve_in_folder(path, text);
  if (!target) {
    cloud_log_error(ctx, fmt::format("The path {} can't be resolved", text));
    co_return std::unexpected(reset_after_failure(CommandResult::Failed));
  }
  auto folder = co_await resolve_folder(ctx, *target);
  if (!folder) co_return std::unexpected(reset_after_failure(folder.error()));
  const std::string id = proton_link_id(folder->item);
  children_cache_.erase(id);

  DirListing listing = dir_listing_new(*target);
  const std::string shown = core::server_path_display(*target);
  // The children's names (and with original sizes, their details) are opened on the blocking
  // pool, a run of children per job and a few jobs side by side, while the next details are
  // fetched; the runs are taken in order.
  std::deque<StartedJob<std::vector<OpenedChild>>> opening;
  std::deque<std::vector<OpenedChild>> opened_runs;
  std::size_t next = 0;
  bool cancelled = false;
  auto start_run = [&](const std::vector<json>& items) -> Task<void> {
    std::vector<ChildToOpen> run;
    for (; next < items.size() && run.size() < kChildrenPerJob; ++next) {
      const json& item = items[next];
      const json& link = proton_json_member(item, "Link");
      if (proton_json_int(link, "State") != 1) continue;
      ChildToOpen child{next,
                        item,
                        keys_for_emails({proton_json_text(link, "NameSignatureEmail"),
                                         proton_json_text(link, "SignatureEmail")}),
                        {},
                        {}};
      if (report_original_size_ && proton_json_int(link, "Type") != 1) {
        child.node_signers = node_signers(item);
        child.details_signers = details_signers(item);
      }
      run.push_back(std::move(child));
    }
    auto job = [folder_key = folder->key, run = std::move(run), details = report_original_size_] {
      std::vector<OpenedChild> out;
      out.reserve(run.size());
      for (const ChildToOpen& child : run) out.push_back(open_child(folder_key, child, details));
      return out;
    };
    opening.push_back(co_await start_job(ctx, std::move(job)));
  };
  // As each batch of details arrives: the runs done so far taken without waiting, new ones
  // started while few are queued, so that the pool stays free for other sessions' work.
  const ChildrenArrived arrived = [&](const std::vector<json>& items) -> Task<void> {
    while (!opening.empty() && opening.front().done()) {
      auto done = co_await opening.front().take();
      opening.pop_front();
      if (!done) {
        cancelled = true;
        co_return;
      }
      opened_runs.push_back(std::move(*done));
    }
    while (next < items.size() && opening.size() < kJobsAtOnce) co_await start_run(items);
  };
  auto items = co_await list_children(ctx, id, &arrived);
  if (!items) co_return std::unexpected(reset_after_failure(items.error()));
  if (cancelled) co_return std::unexpected(reset_after_failure(CommandResult::Cancelled));
  const std::vector<json>& children = *items;
  while (!opened_runs.empty() || next < children.size() || !opening.empty()) {
    std::optional<std::vector<OpenedChild>> opened;
    if (!opened_runs.empty()) {
      opened = std::move(opened_runs.front());
      opened_runs.pop_front();
    } else {
      while (next < children.size() && opening.size() < kJobsAtOnce) co_await start_run(children);
      opened = co_await opening.front().take();
      opening.pop_front();
      if (!opened) co_return std::unexpected(reset_after_failure(CommandResult::Cancelled));
    }
    for (OpenedChild& child : *opened) {
      if (!child.reason.empty()) {
        cloud_log_error(ctx, fmt::format("Skipped an item in {}: {}", shown, child.reason));
        continue;
      }
      DirEntry entry = proton_link_entry(children[child.index]);
      entry.name = std::move(child.name);
      if (!entry.is_dir && report_original_size_) {
        if (!child.details) {
          send_log(ctx, LogKind::Trace1,
                   fmt::format("Could not read the details of {}: {}", entry.name,
                               child.details.error()));
        } else {
          if (child.details->size) entry.size = child.details->size;
          if (child.details->modified) {
            entry.mtime = child.details->modified;
            entry.mtime_precision = kTimePrecisionSecond;
          }
        }
      }
      listing.entries.push_back(std::move(entry));
    }
  }
  // A name that cannot be one segment of a path never reaches the listing, which says so.
  drop_unusable_entries(ctx, listing.entries);
  home_path_ = *target;
  co_return listing;
}

}  // namespace quillon::engine::cloud::protondrive
