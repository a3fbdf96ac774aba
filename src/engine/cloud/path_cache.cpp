#include "engine/cloud/path_cache.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/listing_names.hpp"

namespace quillon::engine::cloud {

std::expected<std::optional<std::size_t>, std::string> pick_child(
    const std::vector<std::string_view>& names, std::string_view name, NameCase policy) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  if (policy == NameCase::Exact) return std::nullopt;
  const std::string wanted = core::utf8_to_lower(name);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (core::utf8_to_lower(names[i]) != wanted) continue;
    if (found) return std::unexpected(fmt::format("Several items are called {}.", name));
    found = i;
  }
  return found;
}

namespace {

// The last segment of a key as the map holds it ("/a/b" gives "b").
std::string_view key_segment(std::string_view key) { return key.substr(key.rfind('/') + 1); }

// An item as the map holds it under `key`: without its name where the key spells the name
// already (every name of an exact cache, and the lower-case names of one without case), so
// that a large folder's names are not held twice.
CachedItem held_form(std::string_view key, CachedItem item) {
  if (item.name == key_segment(key)) item.name = std::string();
  return item;
}

// The name of an item held under `key` (no held name is empty: put refuses the empty name).
std::string_view held_name(std::string_view key, const CachedItem& held) {
  return held.name.empty() ? key_segment(key) : std::string_view(held.name);
}

CachedItem held_form(std::string_view key, const ListedChild& child) {
  return {std::string(child.id),
          child.name == key_segment(key) ? std::string() : std::string(child.name), child.is_dir};
}

// An item held under `key` as the cache gives it out.
CachedItem given_form(std::string_view key, const CachedItem& held) {
  CachedItem out = held;
  if (out.name.empty()) out.name = key_segment(key);
  return out;
}

}  // namespace

PathCache::PathCache(NameCase policy, CachedItem root) : policy_(policy), root_(std::move(root)) {}

void PathCache::append_key(std::string& out, std::string_view segment) const {
  out += '/';
  if (policy_ == NameCase::Exact) {
    out += segment;
    return;
  }
  // An ASCII name (nearly every one) is in NFC already and lower-cases byte by byte.
  if (core::is_ascii(segment)) {
    const std::size_t at = out.size();
    out.append(segment);
    for (auto it = out.begin() + static_cast<std::ptrdiff_t>(at); it != out.end(); ++it) {
      if (*it >= 'A' && *it <= 'Z') *it = static_cast<char>(*it - 'A' + 'a');
    }
    return;
  }
  out += core::utf8_to_lower(core::utf8_nfc(segment));
}

std::string PathCache::key(const std::vector<std::string>& segments, std::size_t count) const {
  // Names held never contain "/" (put refuses them), so joined paths do not collide.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) append_key(out, segments[i]);
  return out;
}

std::optional<CachedItem> PathCache::find(const std::vector<std::string>& segments) const {
  if (segments.empty()) return root_;
  auto it = items_.find(key(segments, segments.size()));
  if (it == items_.end()) return std::nullopt;
  const std::vector<CachedItem>& twins = it->second;
  for (const auto& item : twins) {
    if (held_name(it->first, item) == segments.back()) return given_form(it->first, item);
  }
  if (twins.size() == 1) return given_form(it->first, twins.front());
  return std::nullopt;
}

std::expected<void, std::string> PathCache::put(const std::vector<std::string>& segments,
                                                CachedItem item) {
  if (segments.empty()) return {};
  const auto refused = [](std::string_view name) {
    return std::unexpected(fmt::format("{} cannot be used as a name.", quoted_name(name)));
  };
  for (const auto& segment : segments) {
    if (!listing_name_usable(segment)) return refused(segment);
  }
  if (!listing_name_usable(item.name)) return refused(item.name);
  if (policy_ == NameCase::Exact) {
    auto [it, added] = items_.try_emplace(key(segments, segments.size()));
    it->second = {held_form(it->first, std::move(item))};
    size_ += added;
    return {};
  }
  const std::string self = key(segments, segments.size());
  // Below twins the folded paths would not say whose child an item is. Each folder above is
  // the key up to one of its later "/".
  for (std::size_t end = self.find('/', 1); end != std::string::npos;
       end = self.find('/', end + 1)) {
    if (auto above = items_.find(std::string_view(self).substr(0, end));
        above != items_.end() && above->second.size() > 1) {
      return {};
    }
  }
  std::vector<CachedItem>& twins = items_[self];
  for (auto& held : twins) {
    if (held_name(self, held) != item.name) continue;
    if (held.id != item.id) erase_below(self);
    held = held_form(self, std::move(item));
    return {};
  }
  // A second spelling: what was kept below the first may be either's.
  if (!twins.empty()) erase_below(self);
  twins.push_back(held_form(self, std::move(item)));
  ++size_;
  return {};
}

CloudResult<void> PathCache::put(const CommandContext& ctx,
                                 const std::vector<std::string>& segments, CachedItem item) {
  auto kept = put(segments, std::move(item));
  if (kept) return {};
  cloud_log_error(ctx, std::move(kept.error()));
  return std::unexpected(CommandResult::Failed);
}

void PathCache::erase_below(const std::string& key) {
  // Every key under it starts with "{key}/": from "{key}/" up to "{key}0" ("0" follows "/"),
  // one range of the map. Siblings such as "{key}.txt" or "{key}-2" sort outside it.
  const auto first = items_.lower_bound(key + '/');
  const auto last = items_.lower_bound(key + '0');
  for (auto it = first; it != last; ++it) size_ -= it->second.size();
  items_.erase(first, last);
}

void PathCache::erase_subtree(const std::vector<std::string>& segments) {
  if (segments.empty()) {
    clear();
    return;
  }
  const std::string self = key(segments, segments.size());
  if (auto it = items_.find(self); it != items_.end()) {
    size_ -= it->second.size();
    items_.erase(it);
  }
  erase_below(self);
}

void PathCache::replace_children(const std::vector<std::string>& folder,
                                 const std::vector<CachedItem>& children) {
  std::vector<ListedChild> listed;
  listed.reserve(children.size());
  for (const auto& child : children) listed.push_back({child.id, child.name, child.is_dir});
  replace_children(folder, listed);
}

void PathCache::replace_children(const std::vector<std::string>& folder,
                                 std::span<const ListedChild> children) {
  const std::optional<CachedItem> self = folder.empty() ? std::nullopt : find(folder);
  const std::string base = key(folder, folder.size());
  // The folder's own entry is put again alone (its twins go); what lies below it is merged
  // with the children further down.
  if (auto own = items_.find(base); !folder.empty() && own != items_.end()) {
    size_ -= own->second.size();
    items_.erase(own);
  }
  if (self) (void)put(folder, *self);
  // What put checks for each child depends on the folder alone: its segments, and without case
  // the twins at or above it, below which nothing is held.
  bool kept = std::all_of(folder.begin(), folder.end(),
                          [](const std::string& segment) { return listing_name_usable(segment); });
  for (std::size_t end = base.find('/', 1); kept && policy_ == NameCase::Insensitive;
       end = base.find('/', end + 1)) {
    const auto above = items_.find(std::string_view(base).substr(0, end));
    kept = above == items_.end() || above->second.size() <= 1;
    if (end == std::string::npos) break;
  }
  if (!kept) {
    erase_below(base);
    return;
  }
  // The children's keys (in one buffer), sorted; children whose keys match follow put's rules
  // in the listing's order.
  struct Keyed {
    std::size_t at;
    std::size_t size;
    const ListedChild* child;
  };
  const bool files_kept =
      static_cast<std::size_t>(std::count_if(children.begin(), children.end(), [](const auto& c) {
        return !c.is_dir;
      })) <= kMostListedFiles;
  std::string keys;
  std::vector<Keyed> keyed;
  keyed.reserve(files_kept ? children.size() : 0);
  for (const auto& child : children) {
    if ((!files_kept && !child.is_dir) || !listing_name_usable(child.name)) continue;
    const std::size_t at = keys.size();
    keys += base;
    append_key(keys, child.name);
    keyed.push_back({at, keys.size() - at, &child});
  }
  const auto key_of = [&keys](const Keyed& k) {
    return std::string_view(keys).substr(k.at, k.size);
  };
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const Keyed& a, const Keyed& b) { return key_of(a) < key_of(b); });
  // Merged with what was held below the folder, both in key order: an entry of a child's key
  // is taken over in place (a folder listed again changes no node of the map), any other is
  // dropped, and a new key goes in where it sorts.
  auto old = items_.lower_bound(base + '/');
  const auto end = items_.lower_bound(base + '0');
  const auto drop = [&](Items::iterator it) {
    size_ -= it->second.size();
    return items_.erase(it);
  };
  std::optional<Items::iterator> placed;
  for (const Keyed& k : keyed) {
    const std::string_view child_key = key_of(k);
    const ListedChild& child = *k.child;
    if (placed && (*placed)->first == child_key) {
      std::vector<CachedItem>& twins = (*placed)->second;
      auto same = std::find_if(twins.begin(), twins.end(), [&](const CachedItem& held) {
        return held_name(child_key, held) == child.name;
      });
      if (same != twins.end()) {
        *same = held_form(child_key, child);
      } else {
        twins.push_back(held_form(child_key, child));
        ++size_;
      }
      continue;
    }
    while (old != end && old->first < child_key) old = drop(old);
    if (old != end && old->first == child_key) {
      std::vector<CachedItem>& held = old->second;
      size_ -= held.size();
      held.resize(1);
      held.front().id.assign(child.id);
      if (child.name == key_segment(child_key)) {
        held.front().name = std::string();
      } else {
        held.front().name.assign(child.name);
      }
      held.front().is_dir = child.is_dir;
      placed = old++;
    } else {
      placed = items_.emplace_hint(old, std::string(child_key),
                                   std::vector<CachedItem>{held_form(child_key, child)});
    }
    ++size_;
  }
  while (old != end) old = drop(old);
}

void PathCache::clear() {
  items_.clear();
  size_ = 0;
}

boost::asio::awaitable<CloudResult<std::optional<CachedItem>>> PathCache::resolve(
    const CommandContext& ctx, const std::vector<std::string>& segments,
    const FindChild& find_child) {
  CachedItem current = root_;
  std::vector<std::string> walked;
  walked.reserve(segments.size());
  for (const auto& segment : segments) {
    walked.push_back(segment);
    if (auto cached = find(walked)) {
      current = std::move(*cached);
      continue;
    }
    if (!current.is_dir) co_return std::optional<CachedItem>();
    auto child = co_await find_child(current, segment);
    if (!child) co_return std::unexpected(child.error());
    if (!*child) co_return std::optional<CachedItem>();
    if (auto kept = put(ctx, walked, **child); !kept) co_return std::unexpected(kept.error());
    current = std::move(**child);
  }
  co_return current;
}

}  // namespace quillon::engine::cloud
