// Walking the tree: a child is found by the HMAC of its name under the folder's hash key, its
// node opened with the parent's key and every signature checked, and opened folders kept by
// path.
#include <fmt/format.h>

#include "core/unicode.hpp"
#include "engine/cloud/protondrive/backend.hpp"
#include "engine/cloud/protondrive/crypto/key_unlock_v4.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"

namespace quillon::engine::cloud::protondrive {

// Each email is lower-cased, mapped to an address id and then to that address's keys, so the
// lookup ignores letter case. An email with no known address or no keys is skipped without an
// error, which means an empty list is a normal result: proton_open_node and
// proton_open_file_details refuse it when they have something to check. An email given twice lists
// its keys twice.
KeyList ProtonDriveBackend::keys_for_emails(const std::vector<std::string>& emails) const {
  KeyList out;
  for (const std::string& email : emails) {
    const auto id = address_ids_.find(core::utf8_to_lower(email));
    if (id == address_ids_.end()) continue;
    const auto keys = address_keys_.find(id->second);
    if (keys == address_keys_.end()) continue;
    out.insert(out.end(), keys->second.begin(), keys->second.end());
  }
  return out;
}

// Signs with the first key held for the share's own address. An address that is unknown and one
// with an empty key list end in the same error, so front() below always has an element.
std::expected<KeyRef, std::string> ProtonDriveBackend::share_signing_key() const {
  const auto found = address_keys_.find(share_address_id_);
  if (found == address_keys_.end() || found->second.empty()) {
    return std::unexpected(std::string("No address key to sign with"));
  }
  return found->second.front();
}

// Gives an index rather than a copy, so that find_child can move the item out of its vector. It
// holds only while `items` keeps its order. A link without "NameHash" reads as empty text and
// can't equal a 64-digit hash.
std::optional<std::size_t> proton_find_active_link(const std::vector<json>& items,
                                                   std::string_view name_hash) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json& link = proton_json_member(items[i], "Link");
    if (proton_json_text(link, "NameHash") == name_hash && proton_json_int(link, "State") == 1) {
      return i;
    }
  }
  return std::nullopt;
}

std::expected<ProtonNode, std::string> proton_open_node(const UnlockedKey& parent, const json& item,
                                                        const KeyList& signers,
                                                        const std::shared_ptr<Keyring>& keyring) {
  // Checked before any decryption, so an unknown signer is reported by email instead of as a
  // failed signature.
  if (signers.empty()) {
    return std::unexpected(fmt::format("No key to check the signature by {}",
                                       proton_json_text(item, "Link", "SignatureEmail")));
  }
  const json& link = proton_json_member(item, "Link");
  // The parent is held by whoever called; an alias that owns nothing lends it to the list.
  const KeyRef parent_ref(std::shared_ptr<const UnlockedKey>(), &parent);
  // No signature is asked for here because the passphrase's signature is detached: it travels in
  // its own field and is checked over the decrypted bytes in the next step.
  auto passphrase = proton_decrypt_message({parent_ref}, proton_json_text(link, "NodePassphrase"),
                                           SignatureCheck::none());
  if (!passphrase) return std::unexpected(passphrase.error());
  // This has to stay ahead of the unlock below, so that a passphrase none of the signers vouched
  // for never opens a key.
  if (auto checked = proton_verify_detached(
          signers, *passphrase,
          crypto::bytes_of(proton_json_text(link, "NodePassphraseSignature")));
      !checked) {
    return std::unexpected(checked.error());
  }
  const std::string armored = proton_json_text(link, "NodeKey");
  auto key = keyring ? proton_unlock_private_key(keyring, armored, *passphrase)
                     : proton_unlock_decryption_key(armored, *passphrase);
  if (!key) return std::unexpected(key.error());
  ProtonNode node{std::nullopt, item, *key};
  // Only "Type" 1, a folder, carries a hash key. For other links the field stays unset, and
  // find_child relies on that.
  if (proton_json_int(link, "Type") == 1) {
    // A copy, because the node key may vouch for this folder's hash key but must not join the
    // caller's signers.
    KeyList with_node = signers;
    with_node.push_back(*key);
    auto hash_key = proton_decrypt_message({*key}, proton_json_text(item, "Folder", "NodeHashKey"),
                                           SignatureCheck::if_signed(std::move(with_node)));
    if (!hash_key) return std::unexpected(hash_key.error());
    node.hash_key = std::move(*hash_key);
  }
  return node;
}

std::expected<FileDetails, std::string> proton_open_file_details(const UnlockedKey& file,
                                                                 const json& item,
                                                                 KeyList signers) {
  const json& revision = proton_json_member(proton_json_member(item, "File"), "ActiveRevision");
  const std::string xattr = proton_json_text(revision, "XAttr");
  // Comes before the signer check, so a file without extended attributes gives empty details even
  // when no signer's key is known.
  if (xattr.empty()) return FileDetails{};
  if (signers.empty()) {
    return std::unexpected(std::string("No key to check the signature of a file's details"));
  }
  const KeyRef file_ref(std::shared_ptr<const UnlockedKey>(), &file);
  auto plain =
      proton_decrypt_message({file_ref}, xattr, SignatureCheck::required(std::move(signers)));
  if (!plain) return std::unexpected(plain.error());
  // Text that decrypts and verifies but isn't JSON becomes a null value, and so empty details
  // rather than an error.
  return proton_file_details_from(proton_reply_json(crypto::text_of(*plain)));
}

KeyList ProtonDriveBackend::node_signers(const json& item) const {
  return keys_for_emails({proton_json_text(item, "Link", "SignatureEmail")});
}

KeyList ProtonDriveBackend::details_signers(const json& item) const {
  const json& revision = proton_json_member(proton_json_member(item, "File"), "ActiveRevision");
  std::string email = proton_json_text(revision, "SignatureEmail");
  // The revision names its own signer; the link's signer stands in only when that email is missing
  // or empty.
  if (email.empty()) email = proton_json_text(item, "Link", "SignatureEmail");
  return keys_for_emails({email});
}

// Passes keyring_ on, so the opened key can also sign and check signatures; folder listings open
// file nodes without one.
std::expected<ProtonNode, std::string> ProtonDriveBackend::unlock_node(const UnlockedKey& parent,
                                                                       const json& item) const {
  return proton_open_node(parent, item, node_signers(item), keyring_);
}

std::expected<FileDetails, std::string> ProtonDriveBackend::read_file_details(
    const UnlockedKey& file, const json& item) const {
  return proton_open_file_details(file, item, details_signers(item));
}

// Names are matched by hash, so no child's name is decrypted here, and the match is exact to the
// byte: "A.txt" doesn't find "a.txt". The children come through list_children, which may answer
// from its short-lived cache.
Task<CloudResult<std::optional<json>>> ProtonDriveBackend::find_child(const CommandContext& ctx,
                                                                      const ProtonNode& folder,
                                                                      std::string_view name) {
  // A node without a hash key, such as a file's, answers "no such child" rather than an error.
  if (!folder.hash_key) co_return std::optional<json>{};
  const std::string hash = proton_name_hash(*folder.hash_key, name);
  auto items = co_await list_children(ctx, proton_link_id(folder.item));
  if (!items) co_return std::unexpected(items.error());
  const auto found = proton_find_active_link(*items, hash);
  if (!found) co_return std::optional<json>{};
  // Moving the item out is fine because list_children returned this vector by value; its cache
  // keeps its own items.
  co_return std::optional<json>(std::move((*items)[*found]));
}

Task<CloudResult<ProtonNode>> ProtonDriveBackend::resolve_folder(const CommandContext& ctx,
                                                                 const core::ServerPath& path) {
  if (!root_node_) {
    cloud_log_error(ctx, "The drive's root folder isn't open; connect again.");
    co_return std::unexpected(CommandResult::TimedOut);
  }
  // Starts from a copy of the root, which is also the answer for a path with no segments.
  ProtonNode current = *root_node_;
  std::string key;
  for (const std::string& segment : path.segments) {
    // The key grows with the walk: for segments "a" and "b" it is "/a", then "/a/b", so every
    // folder on the way gets its own cache entry.
    key += "/" + segment;
    if (const auto cached = node_cache_.find(key); cached != node_cache_.end()) {
      current = cached->second;
      continue;
    }
    auto child = co_await find_child(ctx, current, segment);
    if (!child) co_return std::unexpected(child.error());
    // The empty case is tested first because the rest dereferences the child. A missing "Type"
    // reads as absent, which differs from 1, so such a link also counts as not found.
    if (!*child || proton_json_int(proton_json_member(**child, "Link"), "Type") != 1) {
      cloud_log_error(ctx, fmt::format("Folder {} not found", core::server_path_display(path)));
      co_return std::unexpected(CommandResult::Failed);
    }
    // Needs the parent's key, so `current` may be replaced only after this succeeds.
    auto node = unlock_node(*current.key, **child);
    if (!node) {
      cloud_log_error(ctx, node.error());
      co_return std::unexpected(CommandResult::Failed);
    }
    current = std::move(*node);
    // Stored only once the node is opened and checked, so a failed walk leaves no entry for the
    // folder that failed.
    node_cache_[key] = current;
  }
  co_return current;
}

Task<CloudResult<ProtonDriveBackend::ResolvedFile>> ProtonDriveBackend::resolve_file(
    const CommandContext& ctx, const core::ServerPath& folder, std::string_view name) {
  auto node = co_await resolve_folder(ctx, folder);
  if (!node) co_return std::unexpected(node.error());
  auto child = co_await find_child(ctx, *node, name);
  if (!child) co_return std::unexpected(child.error());
  // Only "Type" 2 is accepted, so a folder of that name is reported as a file not found.
  if (!*child || proton_json_int(proton_json_member(**child, "Link"), "Type") != 2) {
    cloud_log_error(ctx,
                    fmt::format("File {} not found", core::server_path_format_file(folder, name)));
    co_return std::unexpected(CommandResult::Failed);
  }
  // Hands back the opened parent folder with the file's item; the file's own key isn't unlocked
  // yet.
  co_return ResolvedFile{std::move(*node), std::move(**child)};
}

Task<CloudResult<json>> ProtonDriveBackend::fetch_link(const CommandContext& ctx,
                                                       const std::string& id) {
  const json body = {{"LinkIDs", json::array({id})}};
  auto reply = co_await post_json(ctx, fmt::format("/drive/v2/volumes/{}/links", volume_id_), body);
  if (!reply) co_return std::unexpected(reply.error());
  const json& links = proton_json_member(*reply, "Links");
  if (!links.is_array() || links.empty()) {
    cloud_log_error(ctx, "Proton didn't return the item's details");
    co_return std::unexpected(CommandResult::Failed);
  }
  // Copied out, since `links` points into the reply, which ends with this coroutine.
  co_return links.front();
}

}  // namespace quillon::engine::cloud::protondrive
