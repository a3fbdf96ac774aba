#pragma once
// Drawing the settings window: the setting rows bound to one option each, the cards of every
// page, the page renderer and the page list with its filter. Rows read `working` every frame
// and write a change back at once; a row whose option is locked in `store` is greyed and inert.
// What a card cannot do inside the frame (open the file picker, open a message window) it
// hands back as a `SettingsViewAction`.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/options.hpp"
#include "gui/dialogs/file_picker.hpp"
#include "gui/settings/settings_model.hpp"

namespace quillon::gui {

class Ui;

// What a frame of the window asks its host to do.
struct SettingsViewAction {
  enum class Kind : std::uint8_t { BrowseLogFile, BrowseEditor, AddKeyFile, ShowFormatCodes };
  Kind kind = Kind::ShowFormatCodes;
  FilePickerRequest picker;  // the browse kinds
};
using SettingsViewActions = std::vector<SettingsViewAction>;

using SettingsChoice = std::pair<std::int64_t, std::string>;

// The label column: 34 % of the available width, between 140 and 210 points.
float settings_label_width(float available);

void settings_number_row(SettingsModel& model, Ui& ui, std::string_view label,
                         core::OptionId option, std::int64_t minimum, std::int64_t maximum,
                         std::string_view unit);
void settings_value_choice_row(SettingsModel& model, Ui& ui, std::string_view label,
                               core::OptionId option, std::span<const SettingsChoice> choices);
void settings_index_choice_row(SettingsModel& model, Ui& ui, std::string_view label,
                               core::OptionId option, std::span<const std::string> labels);
void settings_text_row(SettingsModel& model, Ui& ui, std::string_view label, core::OptionId option);
void settings_password_row(SettingsModel& model, Ui& ui, core::OptionId option);
void settings_multiline_row(SettingsModel& model, Ui& ui, core::OptionId option, int lines);
// True when the box shows ticked after this frame's click.
bool settings_check_box(const core::Options& store, core::Options& working, Ui& ui,
                        core::OptionId option, std::string_view label);
void settings_line_list(core::Options& working, Ui& ui, core::OptionId option, char separator,
                        std::optional<std::size_t>& list_state);
// A 240-point drop-down; true when the index changed.
bool settings_choice_combo(Ui& ui, std::string_view id, std::size_t& index,
                           std::span<const std::string> choices);

// The current page: header, then its cards.
void settings_page_renderer(SettingsModel& model, Ui& ui, SettingsViewActions& actions);
// The filter box and the page list.
void settings_page_list_panel(SettingsModel& model, Ui& ui);

}  // namespace quillon::gui
