#pragma once
// The themed widget kit every window of the program uses: section captions, the brand mark,
// notice boxes, tab headers, navigation rows, key-value grids, segmented choices and path-bar
// labels. Each is an immediate-mode function of `Ui`: it draws at once with the palette of
// the active theme, reports itself to the probe and returns what the caller needs.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "gui/widgets/theme.hpp"

struct ImFont;

namespace quillon::gui {

class Ui;
enum class IconKind : std::uint8_t;

// A section caption: the text in upper case (full Unicode mapping), size 10, strong, muted.
void gui_hint_text(Ui& ui, std::string_view text);
// A block of the full width: a caption, the content, then a faint line under it.
void gui_titled_section(Ui& ui, std::string_view title,
                        const std::function<void(Ui&, const ThemePalette&)>& content);
// The brand mark (an accent square with two arrows) and the label "Quillon".
void gui_icon_widget_18(Ui& ui);
// A notice box across the full width, tinted with the tone (normally warning or danger).
void gui_tinted_badge(Ui& ui, Color tone, std::string_view text);
// One tab of a frameless tab strip; true when clicked. The text is shown exactly; `id` (the
// text when empty) keeps the tab the same widget while a text with a count changes.
bool gui_tab_header(Ui& ui, std::string_view text, bool selected, std::string_view id = {});
// One row of a vertical navigation list; true when clicked.
bool gui_nav_item(Ui& ui, IconKind icon, std::string_view text, bool selected);
// A two-column grid of (key, value) rows, the keys muted.
void gui_key_value_grid(Ui& ui, std::string_view id,
                        std::span<const std::pair<std::string, std::string>> rows);
// A segmented choice; true when a click changed `value`.
bool gui_card_frame(Ui& ui, std::int64_t& value,
                    std::span<const std::pair<std::int64_t, std::string>> choices);
// A path-bar label: a 14-point icon and a strong label at most 160 points wide, cut with an
// ellipsis (the whole text then shows as a tooltip).
void gui_icon_label(Ui& ui, IconKind icon, std::string_view text);

// A text as one line at most `width` pixels wide in `font`: as it is when it fits, else its
// widest start that leaves room for an ellipsis, and the ellipsis.
struct FittedLine {
  std::string shown;
  bool cut = false;
};
FittedLine gui_fit_line(ImFont* font, std::string_view text, float width);
// A tooltip that holds the whole of a line shown cut, wrapped at a width one can read.
void gui_whole_line_tooltip(Ui& ui, std::string_view text);

}  // namespace quillon::gui
