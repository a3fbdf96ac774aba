/*
 * Turns the service's JSON nodes into MegaNode records and keeps them in a table indexed by handle
 * and by parent. mega_parse_node unwraps a node's key, folds it and opens the attributes for the
 * name. MegaNodeTable holds the nodes in one map and, per parent handle, a list of pointers into
 * that map. Every change of parent must therefore update both, and path lookups walk the lists one
 * name at a time.
 */
#include "engine/cloud/mega/nodes.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "engine/cloud/json_records.hpp"
#include "engine/cloud/names.hpp"

namespace quillon::engine::cloud::mega {

namespace {

// Needs an object: callers check is_object first, or take one from mega_decrypt_attributes, which
// returns nothing else.
const json* member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text(const json& object, const char* name) {
  const json* value = member(object, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> non_negative(const json& object, const char* name) {
  const json* value = member(object, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A non-negative value can also be stored as a signed integer, for example when the JSON was
  // built in code and not parsed.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::int64_t signed_or_zero(const json& object, const char* name) {
  const json* value = member(object, name);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // A value above the signed maximum would turn negative in the cast, so it counts as 0.
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(n);
  }
  return value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

// Lets children() return a reference even for a handle without a list.
const std::vector<const MegaNode*> kNoChildren;

}  // namespace

// Each hasher built this way draws its own random key, so the same handle hashes differently from
// one to the next; never store the values or compare them across tables.
MegaHandleHash::MegaHandleHash() { (void)crypto::random_bytes(key); }

std::size_t MegaHandleHash::operator()(const std::string& handle) const {
  static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));
  std::uint64_t out = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out),
                   reinterpret_cast<const unsigned char*>(handle.data()), handle.size(),
                   key.data());
  return static_cast<std::size_t>(out);
}

// Gives none when a file or folder cannot be fully opened: no usable key, attributes that do not
// decrypt, or no name. Callers thus never get a half-read file or folder.
std::optional<MegaNode> mega_parse_node(const json& value, const MegaKey& master_key,
                                        const std::map<std::string, MegaKey>& share_keys) {
  if (!value.is_object()) return std::nullopt;
  const std::string* handle = text(value, "h");
  const auto type = non_negative(value, "t");
  if (handle == nullptr || !type) return std::nullopt;
  MegaNode node;
  node.handle = *handle;
  node.node_type = static_cast<std::uint8_t>(*type & 0xff);
  if (const std::string* parent = text(value, "p")) node.parent = *parent;
  if (const json* size = member(value, "s")) node.size = cloud_json_size(*size);
  node.timestamp = signed_or_zero(value, "ts");
  // Types above 1 are returned with no key, name or attributes, so "k" and "a" need not be present
  // for them.
  if (node.node_type > 1) return node;

  const std::string* keys = text(value, "k");
  if (keys == nullptr) return std::nullopt;
  const std::string* owner = text(value, "u");
  const std::string_view user = owner != nullptr ? std::string_view(*owner) : std::string_view();
  const std::size_t wanted = node.is_file() ? 32 : 16;
  std::string_view rest = *keys;
  // "k" lists entries as id:key separated by "/", one for each party the key is wrapped for. In
  // "AAA:x/BBB:y" with a share key held only for BBB, the first entry is passed over and y is
  // unwrapped. An entry that fails to decode or has the wrong length does not end the search.
  while (node.key.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view entry = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (const std::size_t colon = entry.find(':'); colon != std::string_view::npos) {
      const std::string_view id = entry.substr(0, colon);
      const MegaKey* wrapping = nullptr;
      // The node's owner id selects the master key; other ids are looked up among the share keys.
      if (id == user) {
        wrapping = &master_key;
      } else if (const auto share = share_keys.find(std::string(id)); share != share_keys.end()) {
        wrapping = &share->second;
      }
      if (wrapping != nullptr) {
        auto decoded = mega_base64_decode(entry.substr(colon + 1));
        // The length is tested before decrypting because the ECB helper would leave a trailing
        // partial block encrypted without reporting it.
        if (decoded && decoded->size() == wanted && mega_aes_ecb_decrypt(*wrapping, *decoded)) {
          node.key.assign(decoded->begin(), decoded->end());
        }
        if (decoded) crypto::wipe(*decoded);
      }
    }
    if (slash == std::string_view::npos) break;
  }
  if (node.key.empty()) return std::nullopt;
  const std::string* sealed = text(value, "a");
  if (sealed == nullptr) return std::nullopt;
  MegaKey folded = mega_fold_key(node.key);
  auto attributes = mega_decrypt_attributes(folded, *sealed);
  crypto::wipe(folded);
  if (!attributes) return std::nullopt;
  const std::string* name = text(*attributes, "n");
  if (name == nullptr) return std::nullopt;
  // `name` points into the attributes, so it is copied before they are moved away.
  node.name = *name;
  node.attributes = std::move(*attributes);
  return node;
}

void MegaNodeTable::clear() {
  children_.clear();
  nodes_.clear();
}

// A known handle is overwritten in place, which keeps its address, and so the pointers in the
// child lists, valid. The parent need not be in the table: its list is keyed by handle alone, so
// children may arrive first.
void MegaNodeTable::put(MegaNode node) {
  const auto existing = nodes_.find(node.handle);
  if (existing == nodes_.end()) {
    // A separate copy for the key, since the node is moved from in the same call.
    const std::string handle = node.handle;
    const auto [at, added] = nodes_.emplace(handle, std::move(node));
    children_[at->second.parent].push_back(&at->second);
    return;
  }
  MegaNode& held = existing->second;
  // Done before the assignment below, which replaces the old parent needed to find the old list.
  if (held.parent != node.parent) {
    std::erase(children_[held.parent], &held);
    children_[node.parent].push_back(&held);
  }
  held = std::move(node);
}

void MegaNodeTable::remove(const std::string& handle) {
  const auto it = nodes_.find(handle);
  if (it == nodes_.end()) return;
  // The list entry goes first, as erasing the node would leave it dangling. Children of the
  // removed node stay in the table under its handle.
  std::erase(children_[it->second.parent], &it->second);
  nodes_.erase(it);
}

void MegaNodeTable::set_parent(const std::string& handle, const std::string& parent) {
  const auto it = nodes_.find(handle);
  if (it == nodes_.end() || it->second.parent == parent) return;
  std::erase(children_[it->second.parent], &it->second);
  children_[parent].push_back(&it->second);
  it->second.parent = parent;
}

const MegaNode* MegaNodeTable::get(const std::string& handle) const {
  const auto it = nodes_.find(handle);
  return it == nodes_.end() ? nullptr : &it->second;
}

MegaNode* MegaNodeTable::get(const std::string& handle) {
  const auto it = nodes_.find(handle);
  return it == nodes_.end() ? nullptr : &it->second;
}

// The reference is into the table, so copy the list before changing the table while walking it.
const std::vector<const MegaNode*>& MegaNodeTable::children(const std::string& parent) const {
  const auto it = children_.find(parent);
  return it == children_.end() ? kNoChildren : it->second;
}

// Several siblings may share a name; the first in list order that fits the kind wins. For a kind
// other than Either or Folder, the comparison accepts just the nodes that are not folders.
std::optional<std::string> MegaNodeTable::find_child(const std::string& parent,
                                                     std::string_view name, MegaKind kind) const {
  for (const MegaNode* node : children(parent)) {
    if (node->node_type > 1 || node->name != name) continue;
    if (kind == MegaKind::Either || (kind == MegaKind::Folder) == node->is_folder()) {
      return node->handle;
    }
  }
  return std::nullopt;
}

// Every segment must be a folder, the last one included. With no segments the root comes back as
// given, without a check that it exists.
std::optional<std::string> MegaNodeTable::resolve_path(
    const std::string& root, const std::vector<std::string>& segments) const {
  std::string at = root;
  for (const std::string& segment : segments) {
    auto child = find_child(at, segment, MegaKind::Folder);
    if (!child) return std::nullopt;
    at = std::move(*child);
  }
  return at;
}

}  // namespace quillon::engine::cloud::mega
