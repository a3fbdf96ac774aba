#pragma once
// The pieces the file-exists prompt draws inside its window: two file cards comparing the
// file at the destination with the incoming one, the "What to do" rows and the new-name field.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/options.hpp"
#include "gui/state/date_formats.hpp"
#include "gui/widgets/theme.hpp"

namespace quillon::gui {

class Ui;

struct FileCard {
  std::string caption;
  bool newer = false;
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::chrono::system_clock::time_point> modified;  // UTC
  float width = 260;
};

// The card's three text lines under its header.
struct FileCardLines {
  std::string name;
  std::string size;      // "Unknown size" without a size
  std::string modified;  // empty without a time
};
FileCardLines file_card_lines(const FileCard& card, const core::Options& options);

struct ActionRow {
  bool selected = false;
  bool enabled = true;
  bool available = true;
  std::string title;
  std::string description;
  Color tone;
  Color muted;
  Color text;
};

// What a row reported in this frame.
struct ActionRowResponse {
  bool clicked = false;
  bool hovered = false;
};

void gui_file_card_pair(Ui& ui, const core::Options& options, const FileCard& left,
                        const FileCard& right);
void gui_file_card(Ui& ui, const core::Options& options, const FileCard& card);
// A small tag in the colour; true when clicked.
bool gui_pill_tag(Ui& ui, std::string_view text, Color color);
// One selectable row of the "What to do" list; a disabled row neither highlights nor clicks.
ActionRowResponse gui_action_row(Ui& ui, const ActionRow& row);
// "New name" lined up with the row titles, then the field; true when the text changed.
bool gui_new_name_field(Ui& ui, Color label_color, std::string& name);

}  // namespace quillon::gui
