#pragma once
// Widgets several windows share beyond the basic form rows: the small status badge, a strip of
// tabs over values, the path row with the form's label column, the segmented choice and the
// naming prompt. The site manager and the settings window draw them.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/text_prompt.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

class Ui;

// A small badge: the text at 9.5 points in `colour`, on the same colour at 16 % (dark theme)
// or 10 % (light theme), corner radius 3, margins 5 left and right and 1 above and below.
void gui_status_badge(Ui& ui, std::string_view text, Color colour);

// A row of tabs 2 points apart; the tab whose value equals `current` is selected and a click
// on another sets `current` at once. True when it changed.
using ValueLabel = std::pair<std::int64_t, std::string>;
bool gui_tab_strip(Ui& ui, std::span<const ValueLabel> tabs, std::int64_t& current);

// A segmented choice in a card frame: one button per choice, the current one highlighted; a
// click on another stores its value. True when it changed. The toggle-button row is the same.
inline bool gui_segmented_choice(Ui& ui, std::int64_t& value, std::span<const ValueLabel> choices) {
  return gui_card_frame(ui, value, choices);
}
inline bool gui_toggle_button_row(Ui& ui, std::int64_t& value,
                                  std::span<const ValueLabel> choices) {
  return gui_card_frame(ui, value, choices);
}

// A form row: the 132-point label column, then an area as wide as the rest of the row less
// 100 points (at least 80) with a one-line field bound to the path and "Browse…". The browse
// request (a file with filters, a folder without) is the caller's to open.
PathFieldResponse gui_path_row(Ui& ui, std::string_view label, std::string& path_text,
                               std::span<const FileTypeFilter> filters);

// The naming prompt: one field starting with `initial`, the label above it; every proposal
// goes through the validator, whose message refuses it; a confirmed text runs `on_confirm`.
std::unique_ptr<TextPrompt> gui_name_prompt(std::string title, std::string label,
                                            std::string initial, TextPromptValidator validator,
                                            TextPromptAction on_confirm);

}  // namespace quillon::gui
