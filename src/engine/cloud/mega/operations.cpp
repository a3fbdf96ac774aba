// The MEGA folder tree and node operations: the whole tree read into the node table, listings
// and paths answered from it, folders made (each missing one of a path), folders and files
// moved to the Rubbish Bin or deleted for ever, renames and moves.
#include <fmt/format.h>

#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/mega/backend.hpp"
#include "engine/cloud/rename_log.hpp"
#include "engine/cloud/request.hpp"

namespace quillon::engine::cloud::mega {

namespace {

// Both logs the path and yields the error, so a caller only has to return it; the message is
// already out by then.
MegaError not_found(const CommandContext& ctx, std::string_view path) {
  cloud_log_error(ctx, fmt::format("Not found: {}", path));
  return CommandResult::Failed;
}

// The share keys of a tree reply's "ok" list: each "k" of 16 bytes unwrapped under the master
// key, by its "h".
std::map<std::string, MegaKey> read_share_keys(const json& reply, const MegaKey& master_key) {
  std::map<std::string, MegaKey> out;
  // A reply without a usable "ok" list gives an empty map, not a failure: nodes under the master
  // key can still be read.
  if (!reply.is_object()) return out;
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_array()) return out;
  for (const json& share : *ok) {
    if (!share.is_object()) continue;
    const auto h = share.find("h");
    const auto k = share.find("k");
    if (h == share.end() || !h->is_string() || k == share.end() || !k->is_string()) continue;
    auto key = mega_base64_decode(k->get_ref<const std::string&>());
    // The length is checked first because the copy below writes into a fixed-size key. A share
    // that fails is left out alone, and nodes that only it could open are then counted as skipped
    // by mega_read_tree.
    if (!key || key->size() != 16 || !mega_aes_ecb_decrypt(master_key, *key)) continue;
    MegaKey held{};
    std::copy(key->begin(), key->end(), held.begin());
    // When a handle is listed twice, the later key replaces the earlier one.
    out.insert_or_assign(h->get<std::string>(), held);
    // Only the decoded buffer is cleared here; the copies in the map are cleared by mega_read_tree
    // once the nodes are parsed.
    crypto::wipe(*key);
  }
  return out;
}

}  // namespace

// Adds the nodes of a reply to the table without clearing it, unlike mega_read_tree, and gives the
// handle of the first one that parsed. make_folder takes that handle as its new folder; none means
// that no node could be used.
std::optional<std::string> MegaBackend::mega_load_nodes(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto list = reply.find("f");
  if (list == reply.end() || !list->is_array()) return std::nullopt;
  std::optional<std::string> first;
  for (const json& element : *list) {
    // No share keys are passed, so only a node whose key is wrapped under the master key is
    // accepted.
    auto node = mega_parse_node(element, master_key_, {});
    if (!node) continue;
    // The handle is copied before the node is moved into the table.
    if (!first) first = node->handle;
    nodes_.put(std::move(*node));
  }
  return first;
}

// Replaces the whole table from one reply. A failed request leaves the old tree in place, because
// clearing starts only after the reply is in; a reply without a root node fails after the old tree
// is gone.
Task<MegaResult<void>> MegaBackend::mega_read_tree(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "Reading the folder tree\u2026");
  const json command = json{{"a", "f"}, {"c", 1}};
  auto reply = co_await mega_api_request(ctx, command);
  if (!reply) co_return std::unexpected(reply.error());
  // The share keys are gathered before the node loop, which needs them to unwrap nodes that belong
  // to a share.
  std::map<std::string, MegaKey> share_keys = read_share_keys(*reply, master_key_);
  // Both handles are cleared along with the nodes, so that neither can point at a node of the
  // previous tree.
  nodes_.clear();
  root_handle_.clear();
  rubbish_handle_.clear();
  std::size_t skipped = 0;
  if (reply->is_object()) {
    if (const auto list = reply->find("f"); list != reply->end() && list->is_array()) {
      for (const json& element : *list) {
        auto node = mega_parse_node(element, master_key_, share_keys);
        if (!node) {
          // One bad element doesn't fail the listing; it is counted for the trace message below.
          ++skipped;
          continue;
        }
        // The special nodes have no name to look up, so their handles are noted while the list
        // passes by, before the node is moved away.
        if (node->node_type == static_cast<std::uint8_t>(MegaNodeType::Root)) {
          root_handle_ = node->handle;
        }
        if (node->node_type == static_cast<std::uint8_t>(MegaNodeType::Rubbish)) {
          rubbish_handle_ = node->handle;
        }
        nodes_.put(std::move(*node));
      }
    }
  }
  for (auto& entry : share_keys) crypto::wipe(entry.second);
  if (skipped > 0) {
    send_log(ctx, LogKind::Trace1,
             fmt::format("Skipped {} items that couldn't be decrypted", skipped));
  }
  // The root is required because paths are resolved from it. A missing Rubbish Bin is accepted:
  // mega_remove_node then deletes outright.
  if (root_handle_.empty()) {
    cloud_log_error(ctx, "MEGA sent no Cloud Drive folder");
    co_return std::unexpected(MegaError(CommandResult::Failed));
  }
  co_return MegaResult<void>{};
}

// A listing asked for afresh reads the node table again first.
Task<MegaBackend::FolderEntries> MegaBackend::list_whole(const CommandContext& ctx,
                                                         const core::ServerPath& folder,
                                                         bool refresh) {
  if (refresh) {
    if (auto read = co_await mega_read_tree(ctx); !read) co_return std::unexpected(read.error());
  }
  const auto handle = nodes_.resolve_path(root_handle_, folder.segments);
  if (!handle) co_return std::unexpected(not_found(ctx, core::server_path_display(folder)));
  std::vector<DirEntry> entries;
  // Two children of one name both appear in the listing, although a lookup by that name reaches
  // only the first. Nothing in the loop awaits or changes the table, so the child pointers stay
  // valid.
  for (const MegaNode* child : nodes_.children(*handle)) {
    const MegaNode& node = *child;
    if (!node.is_file() && !node.is_folder()) continue;
    DirEntry entry;
    entry.name = node.name;
    entry.is_dir = node.is_folder();
    if (node.is_file()) entry.size = node.size;
    // A timestamp that can't be converted leaves both the time and its precision unset.
    if (const auto time = cloud_time_from_epoch_seconds(node.timestamp)) {
      entry.mtime = *time;
      entry.mtime_precision = kTimePrecisionSecond;
    }
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

// The folder of that name in the node table (no request); a parent without id is the root.
Task<CloudResult<std::optional<CachedItem>>> MegaBackend::look_up_child(
    const CommandContext&, const std::vector<std::string>& path, const CachedItem& parent) {
  const std::string& at = parent.id.empty() ? root_handle_ : parent.id;
  // Only folders are asked for, so a file of the same name counts as no match.
  auto existing = nodes_.find_child(at, path.back(), MegaKind::Folder);
  if (!existing) co_return std::optional<CachedItem>();
  co_return CachedItem{std::move(*existing), path.back(), true};
}

// A new node with its own key, its name sealed with it; the node's handle.
Task<CloudResult<std::string>> MegaBackend::make_folder(const CommandContext& ctx,
                                                        const std::vector<std::string>& path,
                                                        const CachedItem& parent) {
  MegaKey key{};
  // The key is filled before anything is sealed with it, and without random bytes nothing is sent.
  if (!crypto::random_bytes(key)) {
    cloud_log_error(ctx, "The system's random generator failed");
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  // The name has to be sealed before the next step, which overwrites the key in place with its
  // form wrapped under the master key. In the other order the attributes would be sealed under the
  // wrapped key and couldn't be opened with the real one.
  const std::string attributes = mega_encrypt_attributes(key, json{{"n", path.back()}});
  (void)mega_aes_ecb_encrypt(master_key_, key);
  // The handle used from here on is the one MEGA returns, not the "h" sent here.
  const json node = {
      {"h", "xxxxxxxx"}, {"t", 1}, {"a", attributes}, {"k", mega_base64_encode(key)}};
  crypto::wipe(key);
  const json command = json{
      {"a", "p"}, {"t", parent.id.empty() ? root_handle_ : parent.id}, {"n", json::array({node})}};
  auto reply = co_await mega_api_request(ctx, command);
  if (!reply) co_return std::unexpected(fail(ctx, reply.error()));
  // Loading the reply also puts the folder into the table, so look_up_child finds it as a parent
  // for the next segment without another tree read.
  auto created = mega_load_nodes(*reply);
  // The request itself has succeeded here, so the folder may exist at MEGA although the table
  // holds no entry for it.
  if (!created) {
    cloud_log_error(ctx, "MEGA didn't return the new folder");
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*created);
}

// Takes a node out of its folder, for remove_folder and delete_file alike. The table changes only
// after MEGA has accepted the request, so a failure leaves it as it was.
Task<MegaResult<void>> MegaBackend::mega_remove_node(const CommandContext& ctx,
                                                     const std::string& handle) {
  // Deletion for good happens when the setting asks for it, and also when the tree had no Rubbish
  // Bin to move to.
  if (setting("hard_delete") == "1" || rubbish_handle_.empty()) {
    const json command = json{{"a", "d"}, {"n", handle}};
    auto removed = co_await mega_api_request(ctx, command);
    if (!removed) co_return std::unexpected(removed.error());
    nodes_.remove(handle);
    co_return MegaResult<void>{};
  }
  const json command = json{{"a", "m"}, {"n", handle}, {"t", rubbish_handle_}};
  auto moved = co_await mega_api_request(ctx, command);
  if (!moved) co_return std::unexpected(moved.error());
  // The node stays in the table under the Rubbish Bin, where paths from the root no longer reach
  // it.
  nodes_.set_parent(handle, rubbish_handle_);
  co_return MegaResult<void>{};
}

// Only an empty folder is removed, judged by the table as it was last read or changed, without
// asking MEGA again.
Task<CommandResult> MegaBackend::remove_folder(const CommandContext& ctx,
                                               const core::ServerPath& folder) {
  const auto handle = nodes_.resolve_path(root_handle_, folder.segments);
  if (!handle) co_return fail(ctx, not_found(ctx, core::server_path_display(folder)));
  if (!nodes_.children(*handle).empty()) {
    co_return refuse_full_folder(ctx, folder);
  }
  auto removed = co_await mega_remove_node(ctx, *handle);
  if (!removed) co_return fail(ctx, removed.error());
  co_return CommandResult::Ok;
}

// Removes the first listed file of that name; with two of one name, a second call takes the other.
// A folder of the same name is never matched.
Task<CommandResult> MegaBackend::delete_file(const CommandContext& ctx,
                                             const core::ServerPath& directory,
                                             const std::string& name) {
  const auto folder = nodes_.resolve_path(root_handle_, directory.segments);
  // A missing directory ends up as no file too, so both cases report the full file path.
  const auto file = folder ? nodes_.find_child(*folder, name, MegaKind::File) : std::nullopt;
  if (!file) co_return fail(ctx, not_found(ctx, core::server_path_format_file(directory, name)));
  auto removed = co_await mega_remove_node(ctx, *file);
  if (!removed) co_return fail(ctx, removed.error());
  co_return CommandResult::Ok;
}

// Renaming and moving are one operation here; this only turns the result of mega_rename into a
// CommandResult.
Task<CommandResult> MegaBackend::move(const CommandContext& ctx, const core::ServerPath& from_dir,
                                      std::string_view from_name, const core::ServerPath& to_dir,
                                      std::string_view to_name) {
  auto renamed = co_await mega_rename(ctx, from_dir, from_name, to_dir, to_name);
  if (!renamed) co_return fail(ctx, renamed.error());
  co_return CommandResult::Ok;
}

// Sends up to two requests, a move and then a rename, after every lookup and the name check have
// passed. Both ends are resolved in the table, so a path it doesn't know fails without a request.
Task<MegaResult<void>> MegaBackend::mega_rename(const CommandContext& ctx,
                                                const core::ServerPath& from_dir,
                                                std::string_view from_name,
                                                const core::ServerPath& to_dir,
                                                std::string_view to_name) {
  const std::string from_text = core::server_path_format_file(from_dir, from_name);
  const auto old_folder = nodes_.resolve_path(root_handle_, from_dir.segments);
  if (!old_folder) co_return std::unexpected(not_found(ctx, core::server_path_display(from_dir)));
  const auto handle = nodes_.find_child(*old_folder, from_name, MegaKind::Either);
  if (!handle) co_return std::unexpected(not_found(ctx, from_text));
  const auto new_folder = nodes_.resolve_path(root_handle_, to_dir.segments);
  if (!new_folder) co_return std::unexpected(not_found(ctx, core::server_path_display(to_dir)));
  // Folders are compared by handle, so two paths that lead to the same folder count as no move.
  // From /a/x to /a/y only the name is new; from /a/x to /b/x only the parent is.
  const bool moves = *new_folder != *old_folder;
  const bool new_name = to_name != from_name;
  if (!moves && !new_name) co_return MegaResult<void>{};
  // MEGA keeps two items of one name side by side: a rename never lands on another.
  for (const MegaNode* other : nodes_.children(*new_folder)) {
    // The node itself is passed over, and names are compared exactly, so changing only the case of
    // a name is allowed. Special nodes never block a name.
    if (other->handle != *handle && other->node_type <= 1 && other->name == to_name) {
      cloud_log_taken(ctx, to_name);
      co_return std::unexpected(MegaError(CommandResult::Failed));
    }
  }
  if (moves) {
    const json command = json{{"a", "m"}, {"n", *handle}, {"t", *new_folder}};
    auto moved = co_await mega_api_request(ctx, command);
    if (!moved) co_return std::unexpected(moved.error());
    // Recorded before the rename is sent: if that then fails, the table shows the node in its new
    // folder under its old name, which is what MEGA holds.
    nodes_.set_parent(*handle, *new_folder);
  }
  if (new_name) {
    const MegaNode& node = *nodes_.get(*handle);
    // Starts from all the attributes the node has and replaces only "n", because the request sends
    // the whole set and anything left out would be lost.
    json attributes = node.attributes.is_object() ? node.attributes : json::object();
    attributes["n"] = std::string(to_name);
    // The attributes are sealed under the folded key, while the request carries the full node key,
    // wrapped.
    MegaKey folded = mega_fold_key(node.key);
    const std::string sealed = mega_encrypt_attributes(folded, attributes);
    crypto::wipe(folded);
    // Wrapping works in place, so it is done on a copy; the table must keep the plain key.
    SecretBytes wrapped = node.key;
    (void)mega_aes_ecb_encrypt(master_key_, wrapped);
    const json command =
        json{{"a", "a"}, {"n", *handle}, {"attr", sealed}, {"key", mega_base64_encode(wrapped)}};
    auto written = co_await mega_api_request(ctx, command);
    if (!written) co_return std::unexpected(written.error());
    // Looked up again because the table may have changed while the request was under way. The
    // attributes are kept as well, so that the next rename builds on them.
    if (MegaNode* stored = nodes_.get(*handle)) {
      stored->name = std::string(to_name);
      stored->attributes = std::move(attributes);
    }
  }
  co_return MegaResult<void>{};
}

}  // namespace quillon::engine::cloud::mega
