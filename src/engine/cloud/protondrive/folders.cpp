// Changes to the folder tree. A new folder gets its own node key, passphrase and hash key; a new
// name is encrypted to the destination folder and signed; a moved item's node passphrase is
// re-addressed to the new parent's key without touching its data. Nothing is deleted for good:
// files and folders go to the trash.
#include <fmt/format.h>

#include "engine/cloud/protondrive/backend.hpp"
#include "engine/cloud/protondrive/crypto/node_key.hpp"

namespace quillon::engine::cloud::protondrive {

namespace {

// Both have to hold, the HTTP status and the reply's own code, so a refusal carried in a 200 reply
// still counts as a failure.
bool successful(std::uint16_t status, const json& value) {
  return status >= 200 && status <= 299 && proton_code_ok(value);
}

// The node cache's key of the folder at the first `count` segments: "/a/b".
std::string node_key_of(const std::vector<std::string>& path, std::size_t count) {
  std::string key;
  for (std::size_t i = 0; i < count; ++i) key += "/" + path[i];
  return key;
}

}  // namespace

// The mkdir chain's folders: one known is the node cache's (no request: a folder made already
// is answered by the service's conflict and opened); a new one gets its own node key,
// passphrase and hash key, its name encrypted to the parent and signed.
Task<CloudResult<std::optional<CachedItem>>> ProtonDriveBackend::look_up_child(
    const CommandContext& ctx, const std::vector<std::string>& path, const CachedItem&) {
  if (!root_node_) {
    cloud_log_error(ctx, "The drive's root folder isn't open; connect again.");
    co_return std::unexpected(reset_after_failure(CommandResult::TimedOut));
  }
  // A miss is an empty optional, not an error, and says only that the path isn't cached: the
  // folder may exist on the service, which make_folder learns from the conflict.
  const auto cached = node_cache_.find(node_key_of(path, path.size()));
  if (cached == node_cache_.end()) co_return std::optional<CachedItem>();
  const ProtonNode& node = cached->second;
  // Having a hash key is what marks a node as a folder here, as in make_folder and move.
  co_return CachedItem{proton_link_id(node.item), path.back(), node.hash_key.has_value()};
}

// Makes the path's last segment in the folder above it, which has to be cached already unless it
// is the root. The keys and signatures are prepared before the one creating request; then the
// folder is fetched and unlocked from the server's copy, whether new or there before, and cached.
Task<CloudResult<std::string>> ProtonDriveBackend::make_folder(const CommandContext& ctx,
                                                               const std::vector<std::string>& path,
                                                               const CachedItem&) {
  const std::string key = node_key_of(path, path.size());
  const std::string& segment = path.back();
  auto failed = [&](const std::string& text) {
    cloud_log_error(ctx, text);
    return std::unexpected(CommandResult::Failed);
  };
  const auto above = node_cache_.find(node_key_of(path, path.size() - 1));
  if (path.size() > 1 && above == node_cache_.end()) co_return failed(key + " has no parent");
  // A copy rather than a reference, because the calls awaited below leave room for other work to
  // change node_cache_, which move and remove_folder clear.
  const ProtonNode current = path.size() > 1 ? above->second : *root_node_;
  if (!current.hash_key) co_return failed(fmt::format("{} isn't a folder", key));
  auto passphrase = proton_random_key_text();
  auto hash_key = proton_random_key_text();
  if (!passphrase || !hash_key) co_return failed("The system's random generator failed");
  auto signer = share_signing_key();
  if (!signer) co_return failed(signer.error());
  auto node_key = proton_generate_node_key(keyring_, crypto::bytes_of(*passphrase));
  if (!node_key) co_return failed(node_key.error());
  auto name = proton_encrypt_message(*current.key, crypto::bytes_of(segment), signer->get());
  if (!name) co_return failed(name.error());
  // The new node's own key both receives and signs its hash key; the parent's key has no part in
  // it.
  auto sealed_hash_key =
      proton_encrypt_message(*node_key->key, crypto::bytes_of(*hash_key), node_key->key.get());
  if (!sealed_hash_key) co_return failed(sealed_hash_key.error());
  // Encrypted without a signer: the signature over the passphrase is made separately with the
  // share's signing key and sent as NodePassphraseSignature.
  auto sealed_passphrase =
      proton_encrypt_message(*current.key, crypto::bytes_of(*passphrase), nullptr);
  if (!sealed_passphrase) co_return failed(sealed_passphrase.error());
  auto signature = proton_sign_armored(**signer, crypto::bytes_of(*passphrase));
  if (!signature) co_return failed(signature.error());
  const std::string parent_id = proton_link_id(current.item);
  // Name, NodePassphrase and Hash are bound to the parent: the first two are encrypted to its key,
  // and the third is made with its hash key, which is why a parent without one is refused above.
  const json body = {{"ParentLinkID", parent_id},
                     {"Name", *name},
                     {"Hash", proton_name_hash(*current.hash_key, segment)},
                     {"NodeKey", node_key->armored},
                     {"NodeHashKey", *sealed_hash_key},
                     {"NodePassphrase", *sealed_passphrase},
                     {"NodePassphraseSignature", *signature},
                     {"SignatureEmail", share_creator_email_}};
  auto reply = co_await api_call(ctx, "POST",
                                 fmt::format("/drive/v2/volumes/{}/folders", volume_id_), &body);
  if (!reply) co_return std::unexpected(reset_after_failure(reply.error()));
  // Dropped before the outcome is read, since a conflict too shows that the parent holds an item
  // which an older listing may lack.
  children_cache_.erase(parent_id);
  std::string id;
  const std::string conflict = proton_json_text(reply->value, "Details", "ConflictLinkID");
  if (successful(reply->status, reply->value)) {
    id = proton_json_text(reply->value, "Folder", "ID");
  } else if (proton_json_int(reply->value, "Code") == 2500 && !conflict.empty()) {
    id = conflict;  // there already
  } else {
    co_return std::unexpected(
        reset_after_failure(proton_api_error(ctx, reply->status, reply->value)));
  }
  if (id.empty()) co_return failed("Proton didn't return the new folder's ID.");
  auto item = co_await fetch_link(ctx, id);
  if (!item) co_return std::unexpected(reset_after_failure(item.error()));
  const json& link = proton_json_member(*item, "Link");
  // The conflict may have named a file or an item in the trash, so type and state are read from
  // the fetched link before it is used as a folder.
  if (proton_json_int(link, "Type") != 1 || proton_json_int(link, "State") != 1) {
    co_return failed(key + " exists and isn't a folder");
  }
  auto node = unlock_node(*current.key, *item);
  if (!node) co_return failed(node.error());
  // The next segment finds its parent here: once /a is stored, making /a/b looks up /a.
  node_cache_[key] = *node;
  co_return proton_link_id(node->item);
}

Task<CommandResult> ProtonDriveBackend::trash_link(const CommandContext& ctx,
                                                   const std::string& link_id) {
  const json body = {{"LinkIDs", json::array({link_id})}};
  auto reply =
      co_await post_json(ctx, fmt::format("/drive/v2/volumes/{}/trash_multiple", volume_id_), body);
  if (!reply) co_return reply.error();
  const json& responses = proton_json_member(*reply, "Responses");
  if (responses.is_array()) {
    // The request as a whole can succeed while the item is refused, so the code given for the item
    // itself decides; one other than 1000 is a failure.
    for (const json& entry : responses) {
      const json& response = proton_json_member(entry, "Response");
      if (proton_json_int(response, "Code") != 1000) {
        cloud_log_error(
            ctx, "Could not move the item to the trash: " + proton_json_text(response, "Error"));
        co_return CommandResult::Failed;
      }
    }
  }
  co_return CommandResult::Ok;
}

// The base's folder operations, each item going to the trash: an empty folder (children in
// the trash do not count), one file; a rename or move sends the name encrypted to the target
// folder and, across folders, the node passphrase re-addressed to it.
Task<CommandResult> ProtonDriveBackend::remove_folder(const CommandContext& ctx,
                                                      const core::ServerPath& path) {
  auto folder = co_await resolve_folder(ctx, path);
  if (!folder) co_return reset_after_failure(folder.error());
  const std::string id = proton_link_id(folder->item);
  // Dropped first so that emptiness isn't judged on an older listing, which could miss items added
  // since.
  children_cache_.erase(id);
  auto children = co_await list_children(ctx, id);
  if (!children) co_return reset_after_failure(children.error());
  for (const json& child : *children) {
    // With three children of which two are in the trash, the one left with State 1 is enough to
    // refuse.
    if (proton_json_int(proton_json_member(child, "Link"), "State") == 1) {
      co_return refuse_full_folder(ctx, path);
    }
  }
  const CommandResult trashed = co_await trash_link(ctx, id);
  if (trashed != CommandResult::Ok) co_return reset_after_failure(trashed);
  // Nodes are cached by path, so removing /a could leave an entry such as /a/b behind; both caches
  // are emptied whole instead.
  node_cache_.clear();
  children_cache_.clear();
  co_return CommandResult::Ok;
}

Task<CommandResult> ProtonDriveBackend::delete_file(const CommandContext& ctx,
                                                    const core::ServerPath& directory,
                                                    const std::string& name) {
  auto file = co_await resolve_file(ctx, directory, name);
  if (!file) co_return reset_after_failure(file.error());
  // Dropped after resolve_file, which may itself have filled the parent's listing, and before the
  // request, so it goes whatever the result.
  children_cache_.erase(proton_link_id(file->folder.item));
  co_return reset_after_failure(co_await trash_link(ctx, proton_link_id(file->item)));
}

// Handles both a rename and a move. The new name is encrypted to the destination's key and hashed
// with its hash key in either case; another folder also needs the node passphrase handed over,
// while the node key itself isn't sent.
Task<CommandResult> ProtonDriveBackend::move(const CommandContext& ctx,
                                             const core::ServerPath& from_dir,
                                             std::string_view from_name,
                                             const core::ServerPath& to_dir,
                                             std::string_view to_name) {
  auto failed = [&](const std::string& text) {
    cloud_log_error(ctx, text);
    return CommandResult::Failed;
  };
  auto source = co_await resolve_folder(ctx, from_dir);
  if (!source) co_return reset_after_failure(source.error());
  auto item = co_await find_child(ctx, *source, from_name);
  if (!item) co_return reset_after_failure(item.error());
  if (!*item) co_return failed(core::server_path_format_file(from_dir, from_name) + " not found");
  auto destination = co_await resolve_folder(ctx, to_dir);
  if (!destination) co_return reset_after_failure(destination.error());
  // Compared by link ID rather than by path; the result picks both the fields sent and the
  // endpoint.
  const bool same_folder = proton_link_id(source->item) == proton_link_id(destination->item);
  if (!destination->hash_key) {
    co_return failed(fmt::format("{} isn't a folder", core::server_path_display(to_dir)));
  }
  auto signer = share_signing_key();
  if (!signer) co_return failed(signer.error());
  auto name = proton_encrypt_message(*destination->key, crypto::bytes_of(to_name), signer->get());
  if (!name) co_return failed(name.error());
  const json& link = proton_json_member(**item, "Link");
  // OriginalHash is the name hash in the link found above, from before the change, while Hash
  // belongs to the new name.
  json body = {{"Name", *name},
               {"Hash", proton_name_hash(*destination->hash_key, to_name)},
               {"NameSignatureEmail", share_creator_email_},
               {"OriginalHash", proton_json_text(link, "NameHash")}};
  if (!same_folder) {
    const std::string sealed = proton_json_text(link, "NodePassphrase");
    // Opened only to be signed again below; what the new parent receives is made from the sealed
    // message, not from this plaintext.
    auto passphrase = proton_decrypt_message({source->key}, sealed, SignatureCheck::none());
    if (!passphrase) co_return failed(passphrase.error());
    auto readdressed = proton_reencrypt_message({source->key}, *destination->key, sealed);
    if (!readdressed) co_return failed(readdressed.error());
    auto signature = proton_sign_armored(**signer, *passphrase);
    if (!signature) co_return failed(signature.error());
    body["ParentLinkID"] = proton_link_id(destination->item);
    body["NodePassphrase"] = *readdressed;
    body["NodePassphraseSignature"] = *signature;
    body["SignatureEmail"] = share_creator_email_;
  }
  const std::string path =
      fmt::format("/drive/v2/volumes/{}/links/{}/{}", volume_id_, proton_json_text(link, "LinkID"),
                  same_folder ? "rename" : "move");
  auto reply = co_await api_call(ctx, "PUT", path, &body);
  if (!reply) co_return reset_after_failure(reply.error());
  // Dropped even when the service refuses: a name conflict means the destination holds an item
  // that a cached listing may not show.
  children_cache_.clear();
  if (successful(reply->status, reply->value)) {
    // Paths change only on success. After /a becomes /c, a cached /a/b would stand for a path that
    // is gone.
    node_cache_.clear();
    co_return CommandResult::Ok;
  }
  // The name is taken in the destination. Unlike in make_folder, an item already there is a
  // failure, not a result to use.
  if (proton_json_int(reply->value, "Code") == 2500) {
    co_return failed(core::server_path_format_file(to_dir, to_name) + " already exists.");
  }
  co_return reset_after_failure(proton_api_error(ctx, reply->status, reply->value));
}

}  // namespace quillon::engine::cloud::protondrive
