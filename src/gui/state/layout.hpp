#pragma once
// The five layout values of the main window and their keys in the layout store.
#include <optional>
#include <string>
#include <string_view>

#include "storage/layout_store.hpp"

namespace quillon::gui {

struct WindowLayout {
  float pane_split = 0.5f;
  float tree_split_local = 0.35f;
  float tree_split_remote = 0.35f;
  float log_height = 120.0f;
  float queue_height = 160.0f;

  friend bool operator==(const WindowLayout&, const WindowLayout&) = default;
};

// The values read from a store: a missing key or a text that is no decimal number gives the
// default; no range check.
WindowLayout layout_from_store(const storage::LayoutStore& store);
// Writes the five values as the shortest texts that read back to the same values.
void layout_to_store(const WindowLayout& layout, storage::LayoutStore& store);
// The shortest decimal text of the value ("120", "0.5").
std::string layout_value_text(float value);
std::optional<float> layout_parse_value(std::string_view text);

}  // namespace quillon::gui
