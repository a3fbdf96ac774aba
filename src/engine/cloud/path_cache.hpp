#pragma once
// The path-to-id cache of services that address items by id: each path keeps the item's id,
// its exact name and whether it is a folder. A path not cached is resolved a segment at a
// time through the service's find_child; renaming, moving or deleting drops the item and
// everything under it at once (one range of an ordered map); a disconnect clears it.
//
// Services that match names without regard to case key the cache by the lower-cased path, so
// "A/b" and "a/B" are one entry; pick_child chooses among a folder's children: the exact name
// wins, else the one item equal without case, and two or more such items are refused with
// "Several items are called {name}.".
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

enum class NameCase : std::uint8_t { Exact, Insensitive };

struct CachedItem {
  std::string id;
  std::string name;  // as the service spells it
  bool is_dir = false;

  friend bool operator==(const CachedItem&, const CachedItem&) = default;
};

// The child of that name among a folder's children (see above): its index, none when no name
// matches, or the refusal's sentence.
std::expected<std::optional<std::size_t>, std::string> pick_child(
    const std::vector<std::string_view>& names, std::string_view name, NameCase policy);

class PathCache {
 public:
  // Asks the service for the child of that name in a folder; none when it has none.
  using FindChild = std::function<boost::asio::awaitable<CloudResult<std::optional<CachedItem>>>(
      const CachedItem& parent, std::string_view name)>;

  PathCache(NameCase policy, CachedItem root);

  // The item at the path (its segments from the root): from the cache, else through
  // find_child for each missing segment in turn, each answer kept. None when a segment does
  // not exist or is not a folder where one is needed.
  boost::asio::awaitable<CloudResult<std::optional<CachedItem>>> resolve(
      const std::vector<std::string>& segments, const FindChild& find_child);

  std::optional<CachedItem> find(const std::vector<std::string>& segments) const;
  void put(const std::vector<std::string>& segments, CachedItem item);
  // Drops the item at the path and everything under it (the root: everything but the root).
  void erase_subtree(const std::vector<std::string>& segments);
  // Everything but the root.
  void clear();
  std::size_t size() const { return items_.size(); }
  const CachedItem& root() const { return root_; }
  NameCase policy() const { return policy_; }

 private:
  std::string key(const std::vector<std::string>& segments, std::size_t count) const;

  NameCase policy_;
  CachedItem root_;
  std::map<std::string, CachedItem> items_;
};

}  // namespace quillon::engine::cloud
