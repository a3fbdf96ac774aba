#include "engine/cloud/path_cache.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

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

PathCache::PathCache(NameCase policy, CachedItem root) : policy_(policy), root_(std::move(root)) {}

std::string PathCache::key(const std::vector<std::string>& segments, std::size_t count) const {
  // Names never hold "/" (the listing-name check drops them), so joined paths do not collide.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += '/';
    out += policy_ == NameCase::Insensitive ? core::utf8_to_lower(segments[i]) : segments[i];
  }
  return out;
}

std::optional<CachedItem> PathCache::find(const std::vector<std::string>& segments) const {
  if (segments.empty()) return root_;
  auto it = items_.find(key(segments, segments.size()));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void PathCache::put(const std::vector<std::string>& segments, CachedItem item) {
  if (segments.empty()) return;
  items_.insert_or_assign(key(segments, segments.size()), std::move(item));
}

void PathCache::erase_subtree(const std::vector<std::string>& segments) {
  if (segments.empty()) {
    items_.clear();
    return;
  }
  // The item's own key, then every key under it: those starting with "{key}/" sort from
  // "{key}/" up to "{key}0" ("0" follows "/"), one range of the map. Siblings such as
  // "{key}.txt" or "{key}-2" sort outside it.
  const std::string self = key(segments, segments.size());
  items_.erase(self);
  items_.erase(items_.lower_bound(self + '/'), items_.lower_bound(self + '0'));
}

void PathCache::clear() { items_.clear(); }

boost::asio::awaitable<CloudResult<std::optional<CachedItem>>> PathCache::resolve(
    const std::vector<std::string>& segments, const FindChild& find_child) {
  CachedItem current = root_;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string k = key(segments, i + 1);
    if (auto it = items_.find(k); it != items_.end()) {
      current = it->second;
      continue;
    }
    if (!current.is_dir) co_return std::optional<CachedItem>();
    auto child = co_await find_child(current, segments[i]);
    if (!child) co_return std::unexpected(child.error());
    if (!*child) co_return std::optional<CachedItem>();
    items_.insert_or_assign(k, **child);
    current = std::move(**child);
  }
  co_return current;
}

}  // namespace quillon::engine::cloud
