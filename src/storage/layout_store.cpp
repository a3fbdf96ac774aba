#include "storage/layout_store.hpp"

namespace quillon::storage {

std::optional<std::string> layout_store_get(const LayoutStore& store, std::string_view key) {
  const auto it = store.items.find(key);
  if (it == store.items.end()) return std::nullopt;
  return it->second;
}

void layout_store_set(LayoutStore& store, std::string_view key, std::string_view value) {
  auto it = store.items.find(key);
  if (it != store.items.end()) {
    if (it->second == value) return;
    it->second = std::string(value);
  } else {
    store.items.emplace(std::string(key), std::string(value));
  }
  store.dirty = true;
}

}  // namespace quillon::storage
