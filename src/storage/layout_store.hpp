#pragma once
// The window's layout store: a small ordered map of text keys to text values that layout.xml
// keeps between runs (the pane splits and panel heights). The window reads it once at start-up
// and writes it once at quit; keys it does not use are kept and written back unchanged.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::storage {

struct LayoutStore {
  std::filesystem::path path;  // layout.xml; empty when the file could not be read
  std::map<std::string, std::string, std::less<>> items;  // ordered by key, byte order
  bool dirty = false;  // set by a change; cleared by a successful write
};

// A copy of the value under the key.
std::optional<std::string> layout_store_get(const LayoutStore& store, std::string_view key);
// Inserts or replaces the value; marks the store dirty only when something changed.
void layout_store_set(LayoutStore& store, std::string_view key, std::string_view value);

}  // namespace quillon::storage
