#pragma once
// MEGA's node table. An account is a flat set of nodes (files, folders and the special roots),
// each with a handle, a parent handle and its own key; names live inside the encrypted
// attributes. The table keeps the nodes in the order the service listed them and an index of
// each folder's children, so that finding a name looks through one folder, and when two
// children share a name the first listed always wins.
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/cloud/mega/crypto.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::cloud::mega {

enum class MegaNodeType : std::uint8_t { File = 0, Folder = 1, Root = 2, Inbox = 3, Rubbish = 4 };

struct MegaNode {
  std::string handle;
  std::string parent;  // empty for the roots
  std::string name;    // empty for the special nodes
  SecretBytes key;     // 32 bytes for a file, 16 for a folder, empty for the special nodes
  std::optional<std::uint64_t> size;  // none when the node's "s" is no size
  std::int64_t timestamp = 0;         // seconds since 1970
  nlohmann::json attributes = nlohmann::json::object();
  std::uint8_t node_type = 0;

  bool is_file() const { return node_type == 0; }
  bool is_folder() const { return node_type == 1; }
};

enum class MegaKind : std::uint8_t { File, Folder, Either };

// One element of an "f" list: "h" and "t" required; "p", "s", "ts" read when usable; for files
// and folders the first entry of "k" ("{owner}:{key}" separated by "/") whose owner is "u"
// (unwrapped with `master_key`) or a share held in `share_keys`, and whose key decodes to 32
// bytes for a file or 16 for a folder, and the attributes "a" under the folded key, which must
// name the node ("n"). None when anything required fails.
std::optional<MegaNode> mega_parse_node(const nlohmann::json& value, const MegaKey& master_key,
                                        const std::map<std::string, MegaKey>& share_keys);

// Handles are the server's to choose: the table hashes them under a key of its own, so that no
// choice of handles can make its lookups slow.
struct MegaHandleHash {
  MegaHandleHash();
  std::size_t operator()(const std::string& handle) const;
  std::array<std::uint8_t, 16> key{};
};

class MegaNodeTable {
 public:
  void clear();
  // Adds the node, or replaces the one of its handle (keeping its place among its siblings when
  // its parent stays).
  void put(MegaNode node);
  void remove(const std::string& handle);
  // Moves the node under another parent, after the children already there.
  void set_parent(const std::string& handle, const std::string& parent);

  const MegaNode* get(const std::string& handle) const;
  MegaNode* get(const std::string& handle);
  std::size_t size() const { return nodes_.size(); }
  // A folder's children, in listing order (valid until the table changes).
  const std::vector<const MegaNode*>& children(const std::string& parent) const;

  // The first child of `parent` of that kind called exactly `name`; the special nodes never
  // match.
  std::optional<std::string> find_child(const std::string& parent, std::string_view name,
                                        MegaKind kind) const;
  // From `root`, each segment a child folder; `root` for no segments, none when one is missing.
  std::optional<std::string> resolve_path(const std::string& root,
                                          const std::vector<std::string>& segments) const;

 private:
  MegaHandleHash hash_;
  std::unordered_map<std::string, MegaNode, MegaHandleHash> nodes_{16, hash_};
  // The nodes of each parent; a node stays where it is in `nodes_` as long as it is held.
  std::unordered_map<std::string, std::vector<const MegaNode*>, MegaHandleHash> children_{16,
                                                                                          hash_};
};

}  // namespace quillon::engine::cloud::mega
