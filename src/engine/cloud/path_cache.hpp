#pragma once
// The path-to-id cache of services that address items by id: each path keeps the item's id,
// its exact name and whether it is a folder. A path not cached is resolved a segment at a
// time through the service's find_child; renaming, moving or deleting drops the item and
// everything under it at once (one range of an ordered map); a disconnect clears it.
//
// Services that match names without regard to case key the cache by the folded path (NFC, then
// lower case), so "A/b" and "a/B" find one entry. Items whose names differ only in case are
// held apart under that key: a lookup takes the one of its exact name, and answers another
// spelling only while the key holds a single item. What lies below such twins is not held at
// all, since the folded paths below them would mix their children. pick_child chooses among a
// folder's children: the exact name wins, else the one item equal without case, and two or
// more such items are refused with "Several items are called {name}.".
//
// A name that could not be one segment of a path ("", ".", "..", one holding "/", NUL or a
// control character) is never held: "b/c" would stand for /b/c. put refuses it with a
// sentence, which the caller passes on:
//   if (auto kept = cache_.put(ctx, path, {id, name, true}); !kept) co_return ...;
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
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

// A folder's child as a listing names it, its texts those of the listing's own record (so that
// a large folder's names are not copied on their way into the cache).
struct ListedChild {
  std::string_view id;
  std::string_view name;
  bool is_dir = false;
};

// The child of that name among a folder's children (see above): its index, none when no name
// matches, or the refusal's sentence.
std::expected<std::optional<std::size_t>, std::string> pick_child(
    const std::vector<std::string_view>& names, std::string_view name, NameCase policy);

class PathCache {
 public:
  static constexpr std::size_t kMostListedFiles = 50'000;

  // Asks the service for the child of that name in a folder; none when it has none.
  using FindChild = std::function<boost::asio::awaitable<CloudResult<std::optional<CachedItem>>>(
      const CachedItem& parent, std::string_view name)>;

  PathCache(NameCase policy, CachedItem root);

  // The item at the path (its segments from the root): from the cache, else through
  // find_child for each missing segment in turn, each answer kept. None when a segment does
  // not exist or is not a folder where one is needed; Failed after the refusal of a name the
  // cache cannot hold.
  boost::asio::awaitable<CloudResult<std::optional<CachedItem>>> resolve(
      const CommandContext& ctx, const std::vector<std::string>& segments,
      const FindChild& find_child);

  // The item at the path: without case, the one of the path's exact last name, else the single
  // item under the folded path; none when several are and none has that name.
  std::optional<CachedItem> find(const std::vector<std::string>& segments) const;
  // Keeps the item at the path, in place of one of the same name. Refused, with "{quoted name}
  // cannot be used as a name.", when a segment of the path or the item's name could not be one
  // segment of a path. Below items whose names differ only in case nothing is kept.
  [[nodiscard]] std::expected<void, std::string> put(const std::vector<std::string>& segments,
                                                     CachedItem item);
  // put, with a refusal logged as an error and given as Failed.
  [[nodiscard]] CloudResult<void> put(const CommandContext& ctx,
                                      const std::vector<std::string>& segments, CachedItem item);
  // What a fresh listing of the folder says: everything below it dropped, then each child
  // kept as put would keep it, in one pass (a listing of 10,000 children put one by one spent
  // longer in the cache than in reading the reply). Of a folder holding more than
  // kMostListedFiles files only the folders are kept: the files of a folder of two million
  // held 600 MB to 1.4 GB, by the names' length, for as long as the site stayed connected; a
  // file of such a folder is looked up when an operation needs it.
  void replace_children(const std::vector<std::string>& folder,
                        const std::vector<CachedItem>& children);
  void replace_children(const std::vector<std::string>& folder,
                        std::span<const ListedChild> children);
  // Drops the item at the path and everything under it (the root: everything but the root).
  void erase_subtree(const std::vector<std::string>& segments);
  // Everything but the root.
  void clear();
  std::size_t size() const { return size_; }
  const CachedItem& root() const { return root_; }
  NameCase policy() const { return policy_; }

 private:
  using Items = std::map<std::string, std::vector<CachedItem>, std::less<>>;

  // The path as the map keys it: exact, or folded without case.
  std::string key(const std::vector<std::string>& segments, std::size_t count) const;
  // Appends "/" and the segment as the key holds it.
  void append_key(std::string& out, std::string_view segment) const;
  // Drops the entries below the key (not the key's own).
  void erase_below(const std::string& key);

  NameCase policy_;
  CachedItem root_;
  // Each key's items: one, or without case the twins whose names fold alike.
  Items items_;
  std::size_t size_ = 0;
};

}  // namespace quillon::engine::cloud
