/*
 * Moves the window's layout values to and from the layout store as text. One table pairs each key
 * with its field, and both directions loop over it, so a field without a row is neither read nor
 * written.
 */
#include "gui/state/layout.hpp"

#include <charconv>

namespace quillon::gui {

namespace {

struct LayoutKey {
  std::string_view key;
  float WindowLayout::*field;
};

constexpr LayoutKey kKeys[] = {
    {"pane_split", &WindowLayout::pane_split},
    {"tree_split_local", &WindowLayout::tree_split_local},
    {"tree_split_remote", &WindowLayout::tree_split_remote},
    {"log_height", &WindowLayout::log_height},
    {"queue_height", &WindowLayout::queue_height},
};

}  // namespace

std::optional<float> layout_parse_value(std::string_view text) {
  // from_chars takes a minus sign but no plus, so "+0.5" is read as "0.5"; a lone "+" ends up
  // empty and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  float value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be used up: "120px" stops at "p" and gives no value.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string layout_value_text(float value) {
  char buffer[64];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return ec == std::errc() ? std::string(buffer, ptr) : std::string();
}

WindowLayout layout_from_store(const storage::LayoutStore& store) {
  WindowLayout layout;
  for (const LayoutKey& key : kKeys) {
    const auto text = storage::layout_store_get(store, key.key);
    if (!text) continue;
    // Text that cannot be read leaves this field at its default and does not affect the others.
    if (const auto value = layout_parse_value(*text)) layout.*(key.field) = *value;
  }
  return layout;
}

void layout_to_store(const WindowLayout& layout, storage::LayoutStore& store) {
  for (const LayoutKey& key : kKeys) {
    storage::layout_store_set(store, key.key, layout_value_text(layout.*(key.field)));
  }
}

}  // namespace quillon::gui
