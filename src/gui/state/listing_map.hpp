#pragma once
// The listings a tab's session reported, by folder, each with a stamp that changes whenever
// the folder's listing is stored again: readers that keep something made from a listing (the
// remote folder tree's sorted child lists) compare stamps instead of listings.
#include <cstdint>
#include <map>
#include <utility>

#include "core/server_path.hpp"
#include "engine/listing.hpp"

namespace quillon::gui {

class ListingMap {
 public:
  using Map = std::map<core::ServerPath, engine::DirListing>;
  using const_iterator = Map::const_iterator;

  const_iterator find(const core::ServerPath& path) const { return map_.find(path); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  bool contains(const core::ServerPath& path) const { return map_.contains(path); }
  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }

  // Stores or replaces the folder's listing under a new stamp and gives the stored listing.
  // The key is copied before the listing is moved, so `path` may be the listing's own path.
  template <class Listing>
  engine::DirListing& insert_or_assign(const core::ServerPath& path, Listing&& listing) {
    core::ServerPath key = path;
    stamps_.insert_or_assign(key, ++last_stamp_);
    return map_.insert_or_assign(std::move(key), std::forward<Listing>(listing)).first->second;
  }
  // Write access to a folder's listing (made empty when absent) counts as a change.
  engine::DirListing& operator[](const core::ServerPath& path) {
    stamps_.insert_or_assign(path, ++last_stamp_);
    return map_[path];
  }
  void clear() {
    map_.clear();
    stamps_.clear();
  }
  // The stamp of the folder's listing; 0 when none is held. Stamps are never reused, also
  // not after `clear`.
  std::uint64_t stamp(const core::ServerPath& path) const {
    const auto found = stamps_.find(path);
    return found == stamps_.end() ? 0 : found->second;
  }

 private:
  Map map_;
  std::map<core::ServerPath, std::uint64_t> stamps_;
  std::uint64_t last_stamp_ = 0;
};

}  // namespace quillon::gui
