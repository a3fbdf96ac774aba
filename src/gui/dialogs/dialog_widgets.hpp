#pragma once
// The widgets every dialog is built from: the button rows and their Enter rule, form rows
// with a fixed label column, the server card, captions, status lines, path fields with
// "Browse…", combo boxes, clamped number fields and check boxes with notes. Each is a free
// function of `Ui` that draws at once, reports itself to the probe and returns what the user
// did in this frame; none keeps state between frames (the caller owns every value).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/options.hpp"
#include "gui/dialogs/file_picker.hpp"
#include "gui/widgets/theme.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

class Ui;
enum class TextStyle : std::uint8_t;

// --- Logic -----------------------------------------------------------------------------------

// The Enter rule of a button row: the clicked index wins; else, with the rule on, in an area
// that takes input, a press of Enter in this frame picks `enter_index`.
std::optional<std::size_t> dialog_buttons_result(std::optional<std::size_t> clicked,
                                                 bool enter_allowed, bool area_enabled,
                                                 std::size_t enter_presses,
                                                 std::size_t enter_index = 0);

// A form label's text: every trailing ":" removed.
std::string form_label_text(std::string_view label);

// The texts of the file-exists actions 0..7 ("" for any other value), and the order in which
// the combo lists them.
std::string_view file_exists_action_text(std::int64_t action);
inline constexpr std::array<std::int64_t, 8> kFileExistsActionOrder = {0, 1, 2, 6, 7, 3, 4, 5};

// Where "Browse…" starts for a field's text: the expanded path when it is an existing folder,
// else its parent when that is one, else none (the picker's own choice).
std::optional<std::filesystem::path> browse_start_folder(std::string_view text);

// The site-tree search: a site matches when its name contains the text in any letter case; a
// folder when any node below it matches (its own name is not tested).
bool site_tree_node_matches(const storage::SiteNode& node, std::string_view search);

// `text` cut so that it fits `width` with "…" at its end, measured by `measure`.
std::string elide_text(std::string_view text, float width,
                       const std::function<float(std::string_view)>& measure);

// --- Widgets ---------------------------------------------------------------------------------

// The button row of a dialog: right-aligned, reading left to right in label order, the first
// label the accent-filled default. The index pressed in this frame (or chosen by Enter).
std::optional<std::size_t> gui_dialog_buttons(Ui& ui, std::span<const std::string_view> labels,
                                              bool enter_picks_default);
// The sign-in row: 0 "Cancel", 1 "Continue" (also on Enter), 2 nothing chosen.
int gui_cancel_continue_row(Ui& ui);
// Text at a size in points, in the style's font (the body font by default) scaled to it;
// wrapped at `wrap` points of width when above 0.
void gui_sized_text(Ui& ui, std::string_view text, float points, Color color,
                    TextStyle style = TextStyle{}, float wrap = 0);
// The caption at the top of a prompt: wrapped, size 12, muted, then 6 points of space.
void gui_prompt_heading(Ui& ui, std::string_view text);
// The card naming the server a prompt is about.
void gui_server_card(Ui& ui, std::string_view title, std::string_view address,
                     std::string_view user);

// Form rows: a 96-point label column, then the control across the rest of the row.
bool gui_password_row(Ui& ui, std::string_view label, std::string& text);
bool gui_text_row(Ui& ui, std::string_view label, std::string& text);
bool gui_check_row(Ui& ui, std::string_view label, bool& flag);
void gui_error_row(Ui& ui, std::string_view label, std::string_view message);
void gui_hint_row(Ui& ui, std::string_view label);

// What a path field reports: whether the text changed, and the picker to open when "Browse…"
// was pressed (the caller opens it with gui_open_file_picker; its answer replaces the text).
struct PathFieldResponse {
  bool changed = false;
  std::optional<FilePickerRequest> browse;
};
// A path field: label, one-line field and "Browse…". With filters "Browse…" asks for a file,
// without for a folder.
PathFieldResponse gui_labeled_row(Ui& ui, std::string_view label, std::string& path_text,
                                  std::span<const FileTypeFilter> filters);

// A combo box over texts; true when the index changed.
bool gui_string_combo(Ui& ui, std::string_view id_label, std::size_t& selected_index,
                      std::span<const std::string> items);
// The combo of the file-exists actions (260 points wide); true when the action changed.
bool gui_file_exists_action_combo(Ui& ui, std::string_view id_label, std::int64_t& action);
// The drag-value field of a whole number, limited to [min, max] while dragged or typed: a drag
// changes it by 1 per point, a click without a drag lets the user type it (as a double-click
// or Ctrl+click does); true when the value changed.
bool gui_drag_number(const std::string& id, std::int64_t& value, std::int64_t min, std::int64_t max,
                     const char* format);
// A whole-number field clamped to [min, max] (typed or dragged by `step`), with a suffix.
bool gui_number_field(Ui& ui, std::string_view id, std::int64_t& value, std::int64_t min,
                      std::int64_t max, std::string_view suffix = {}, float width = 0);
// A status line: a dot (error, success or muted) and the text.
void gui_status_line(Ui& ui, std::string_view text, bool failed, bool succeeded);
// A tick box with the item's name and a muted note under it; true when the tick changed.
bool gui_export_item_list(Ui& ui, bool& ticked, std::string_view name, std::string_view note);
// A plain tick box; true when it changed.
bool gui_check_box(Ui& ui, std::string_view label, bool& flag);

// The label column of the site editor and settings (at least 132 points, trailing colons
// dropped) and of the place editor (120 points, text as it is).
void gui_form_label(Ui& ui, std::string_view label, float row_height, Color color);
void gui_form_label_narrow(Ui& ui, std::string_view label, float row_height, Color color);
// A description column: the text at 85 per cent of the text colour.
void gui_row_description(Ui& ui, std::string_view text, float column_width);
// The row content in its own child area, disabled while the option is locked.
void settings_locked_option_row(Ui& ui, const core::Options& options, core::OptionId id,
                                const std::function<void(Ui&)>& content);
// A note lined up with the text of the check box above it, size 11.5.
void gui_option_note(Ui& ui, std::string_view text, Color color);

struct ActionMenuItem {
  std::string label;
  bool enabled = true;
  int action = 0;
};
// One menu entry per item; a click on an enabled one writes its code and closes the menu.
void gui_action_menu_items(Ui& ui, std::span<const ActionMenuItem> items,
                           std::optional<int>& chosen);
// A one-line label cut with "…" to the available width less `reserved`.
void gui_elided_label(Ui& ui, std::string_view text, Color color, float reserved);
// The inner content in a child area as wide as the available width.
void gui_full_width_row(Ui& ui, std::string_view id, const std::function<void(Ui&)>& content);

}  // namespace quillon::gui
