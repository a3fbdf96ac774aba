/*
 * Provides the shared building blocks of the dialogs: first plain logic that draws nothing, then
 * the ImGui widgets that use it. A form row lays out a label column and leaves the cursor on the
 * same line for its control. Widgets report a change or a choice through their result or an out
 * parameter, and hold it back while the `Ui` is disabled. Text fields edit the caller's string
 * directly, while number fields and check boxes work on a copy and write it back only when the
 * change counts. After drawing, widgets are recorded under their label with `record` or
 * `record_last`, the latter directly after the item it describes.
 */
#include "gui/dialogs/dialog_widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <system_error>

#include "core/local_path.hpp"
#include "core/unicode.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace fs = std::filesystem;

// --- Logic -----------------------------------------------------------------------------------

std::optional<std::size_t> dialog_buttons_result(std::optional<std::size_t> clicked,
                                                 bool enter_allowed, bool area_enabled,
                                                 std::size_t enter_presses,
                                                 std::size_t enter_index) {
  // A click wins over Enter in the same frame: button 1 clicked while Enter is pressed gives 1.
  // Only the Enter path looks at `area_enabled`.
  if (clicked) return clicked;
  if (enter_allowed && area_enabled && enter_presses > 0) return enter_index;
  return std::nullopt;
}

// Strips every trailing colon, so "Host:" and "Host" give the same label; a text of colons alone
// gives an empty one.
std::string form_label_text(std::string_view label) {
  while (!label.empty() && label.back() == ':') label.remove_suffix(1);
  return std::string(label);
}

// The action's number is the index into the table, so the order of the texts is part of the
// meaning: 0 is "Ask me", 5 is "Skip". Values outside 0 to 7 give an empty text instead of reading
// past the table.
std::string_view file_exists_action_text(std::int64_t action) {
  static constexpr std::array<std::string_view, 8> kTexts = {
      "Ask me",
      "Replace",
      "Replace if the source is newer",
      "Resume",
      "Rename",
      "Skip",
      "Replace if the size differs",
      "Replace if the size differs or the source is newer"};
  return action >= 0 && action < 8 ? kTexts[static_cast<std::size_t>(action)] : std::string_view();
}

// Finds a folder for the picker to open in: the typed path if it is a folder, else its direct
// parent. "/home/a/new.txt" gives "/home/a" if that exists; no search goes further up.
std::optional<fs::path> browse_start_folder(std::string_view text) {
  const fs::path expanded = core::expand_local_path(text);
  // The error code overload makes an unreadable path count as "not a folder" instead of throwing.
  std::error_code ec;
  if (!expanded.empty() && fs::is_directory(expanded, ec)) return expanded;
  // A root folder is its own parent, so comparing the two avoids testing the same path twice.
  if (expanded.has_parent_path() && expanded.parent_path() != expanded &&
      fs::is_directory(expanded.parent_path(), ec)) {
    return expanded.parent_path();
  }
  return std::nullopt;
}

// A site matches when its name contains the search text, ignoring case. A folder matches when a
// site at any depth below it does; its own name is not compared, so a folder without sites doesn't
// match even an empty search. A node that is not a site must be a folder, as the pointer is used
// unchecked.
bool site_tree_node_matches(const storage::SiteNode& node, std::string_view search) {
  if (const core::Site* site = node.site()) {
    return core::utf8_to_lower(site->name).find(core::utf8_to_lower(search)) != std::string::npos;
  }
  const storage::SiteFolder* folder = node.folder();
  return std::any_of(
      folder->children.begin(), folder->children.end(),
      [&](const storage::SiteNode& child) { return site_tree_node_matches(child, search); });
}

// With a measure of 10 per character and a width of 50, "abcdefgh" leaves 40 for text and becomes
// "abcd" plus the ellipsis. If not even one character fits, the ellipsis stands alone, whatever
// its width.
std::string elide_text(std::string_view text, float width,
                       const std::function<float(std::string_view)>& measure) {
  if (measure(text) <= width) return std::string(text);
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  const float room = width - measure(kEllipsis);
  // The longest prefix on a character boundary that fits the room left for the ellipsis.
  std::size_t keep = 0;
  // `i` is a byte length, not a character index. The loop stops at the first prefix that is too
  // wide, which relies on the measure not shrinking as text is added.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    // Cutting before a continuation byte would split a UTF-8 character.
    if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (measure(text.substr(0, i)) > room) break;
    keep = i;
  }
  return std::string(text.substr(0, keep)) + std::string(kEllipsis);
}

// --- Widgets ---------------------------------------------------------------------------------

namespace {

constexpr float kFormLabelWidth = 96;

Color muted(const Ui& ui) { return ui.palette().text_muted; }

// The label column of a form row, then the cursor placed for the control on the same line.
void form_row_label(Ui& ui, std::string_view label, float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float height = ImGui::GetFrameHeight();
  // The dummy takes the column's room at the height of a framed control; the text is painted over
  // it and doesn't affect the layout. An empty label therefore still indents the control.
  ImGui::Dummy(ImVec2(Ui::pt(width), height));
  if (!label.empty()) {
    ImFont* font = ImGui::GetFont();
    ImGui::GetWindowDrawList()->AddText(
        font, font->FontSize, ImVec2(at.x, at.y + (height - font->FontSize) / 2),
        im_color(muted(ui)), label.data(), label.data() + label.size());
    ui.record(label, WidgetRole::Label, Rect{{at.x, at.y}, {at.x + Ui::pt(width), at.y + height}});
  }
  ImGui::SameLine(0, 0);
}

// The string changes as the user types; the result only tells whether it was edited in this frame
// with the `Ui` enabled.
bool form_text_field(Ui& ui, std::string_view label, std::string& text, bool masked) {
  const std::string id = "##" + std::string(label);
  // A tiny negative width makes ImGui stretch the field to the right edge.
  ImGui::SetNextItemWidth(-FLT_MIN);
  // The string's address is part of the id, so rows with equal labels stay apart. The string must
  // stay at the same address between frames, or ImGui sees a new field and typing is interrupted.
  ImGui::PushID(&text);
  ImGui::InputText(id.c_str(), &text, masked ? ImGuiInputTextFlags_Password : 0);
  const bool edited = ImGui::IsItemEdited() && ui.enabled();
  ImGui::PopID();
  ui.record_last(label, WidgetRole::TextField, ImGui::IsItemActive());
  return edited;
}

ImVec2 text_size(ImFont* font, std::string_view text, float wrap = 0) {
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap, text.data(), text.data() + text.size());
}

}  // namespace

static_assert(TextStyle{} == TextStyle::Body, "gui_sized_text's default style is the body font");

// `points` is the wanted text size, whereas `wrap` is a width in pixels, with 0 for no wrapping.
void gui_sized_text(Ui& ui, std::string_view text, float points, Color color, TextStyle style,
                    float wrap) {
  ImFont* base = detail::font(style);
  ImGui::PushFont(base);
  // ImGui scales the pushed font by a factor, so the font's size is first turned into points. A
  // 26-pixel font with 2 pixels to the point is 13 points; asking for 12 gives 12/13, or 24 pixels
  // on screen.
  ImGui::SetWindowFontScale(points / (base->FontSize / Ui::pt(1)));
  ImGui::PushStyleColor(ImGuiCol_Text, im_color4(color));
  if (wrap > 0) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap > 0) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  // Goes back to 1 and not to an earlier factor, so a caller that has set its own window font
  // scale loses it here.
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  ui.record_last(text, WidgetRole::Label);
}

// Returns an index into `labels` as the caller passed them, or nothing when no button was chosen
// in this frame. `labels` must not be empty, since the default's position is the size less one.
std::optional<std::size_t> gui_dialog_buttons(Ui& ui, std::span<const std::string_view> labels,
                                              bool enter_picks_default) {
  ui.space(12);
  // Ui lays a row out from the right end, its first label there: hand the labels reversed so
  // the row reads in label order and the default (index 0) stands leftmost.
  std::vector<std::string_view> reversed(labels.rbegin(), labels.rend());
  const auto clicked = ui.button_row_right(reversed, reversed.size() - 1);
  std::optional<std::size_t> index;
  // Turns the reversed position back: of three labels, a click on reversed position 2 is label 0.
  if (clicked) index = labels.size() - 1 - *clicked;
  return dialog_buttons_result(index, enter_picks_default, ui.enabled(), ui.presses(Key::Enter));
}

// Gives 1 for Continue, clicked or taken by Enter, 0 for Cancel, and 2 as long as neither was
// chosen, so the result must not be read as a truth value.
int gui_cancel_continue_row(Ui& ui) {
  constexpr std::array<std::string_view, 2> kLabels = {"Continue", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kLabels, true);
  if (!pressed) return 2;
  return *pressed == 0 ? 1 : 0;
}

void gui_prompt_heading(Ui& ui, std::string_view text) {
  gui_sized_text(ui, text, 12, muted(ui), TextStyle::Body, ImGui::GetContentRegionAvail().x);
  ui.space(6);
}

void gui_server_card(Ui& ui, std::string_view title, std::string_view address,
                     std::string_view user) {
  const ThemePalette& p = ui.palette();
  const Color fill = ui_dark_mode() ? rgb(0x1B1F26) : rgb(0xF4F5F7);
  const Color strong = p.text;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // The card's height is known only after its content is laid out, yet the fill must lie under it.
  // The content goes to channel 1 first, the fill to channel 0 later, and the merge puts them in
  // the right order.
  painter->ChannelsSplit(2);
  painter->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float mx = Ui::pt(10);
  const float my = Ui::pt(6);
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start.x + mx, start.y + my));
  ImGui::BeginGroup();
  ui.icon(IconKind::Server, 14, p.text_muted);
  if (!title.empty()) {
    ui.same_line();
    ui.text_colored(title, strong);
  }
  ui.same_line();
  // Without a title the address takes over the strong colour, so the card keeps one prominent
  // text.
  ui.text_colored(address, title.empty() ? strong : p.text_muted);
  if (!user.empty()) {
    ui.same_line();
    ui.text_colored("as " + std::string(user), p.text_muted);
  }
  ImGui::EndGroup();
  // After `EndGroup` the last item is the whole group, so this is the lower right corner of the
  // content.
  const ImVec2 end = ImGui::GetItemRectMax();
  painter->ChannelsSetCurrent(0);
  const ImVec2 card_max(start.x + width, end.y + my);
  painter->AddRectFilled(start, card_max, im_color(fill), Ui::pt(5));
  painter->ChannelsMerge();
  // Goes back to the start and claims the full card as one item, so that the next widget stands
  // below the margin too.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, card_max.y - start.y));
  ui.record("server card", WidgetRole::Panel, Rect{{start.x, start.y}, {card_max.x, card_max.y}});
  ui.space(8);
}

bool gui_password_row(Ui& ui, std::string_view label, std::string& text) {
  form_row_label(ui, label, kFormLabelWidth);
  return form_text_field(ui, label, text, true);
}

bool gui_text_row(Ui& ui, std::string_view label, std::string& text) {
  form_row_label(ui, label, kFormLabelWidth);
  return form_text_field(ui, label, text, false);
}

// The empty label keeps the column's width, which lines the box up with the fields of the other
// rows.
bool gui_check_row(Ui& ui, std::string_view label, bool& flag) {
  form_row_label(ui, "", kFormLabelWidth);
  return gui_check_box(ui, label, flag);
}

void gui_error_row(Ui& ui, std::string_view label, std::string_view message) {
  form_row_label(ui, label, kFormLabelWidth);
  ImGui::AlignTextToFramePadding();
  ui.text_colored(message, ui.palette().danger);
}

void gui_hint_row(Ui& ui, std::string_view label) {
  form_row_label(ui, label, kFormLabelWidth);
  gui_sized_text(ui, "There's no way to recover a forgotten lock password.", 11.5f, muted(ui));
}

// Picks a folder when `filters` is empty, a file otherwise. Browse opens nothing here: the request
// goes back in `response.browse` for the caller to run, and `path_text` is changed here only by
// typing.
PathFieldResponse gui_labeled_row(Ui& ui, std::string_view label, std::string& path_text,
                                  std::span<const FileTypeFilter> filters) {
  PathFieldResponse response;
  ImGui::PushID(&path_text);
  if (!label.empty()) {
    ImGui::AlignTextToFramePadding();
    ui.text_colored(label, muted(ui));
    ui.same_line();
  }
  const ImGuiStyle& style = ImGui::GetStyle();
  const float browse_width = Ui::button_width("Browse\xE2\x80\xA6", false);
  // The field takes what the Browse button and one spacing leave, but at least 60 points; in a
  // very narrow window the button then moves out to the right.
  ImGui::SetNextItemWidth(
      std::max(Ui::pt(60), ImGui::GetContentRegionAvail().x - browse_width - style.ItemSpacing.x));
  const std::string id = "##" + std::string(label);
  ImGui::InputText(id.c_str(), &path_text);
  response.changed = ImGui::IsItemEdited() && ui.enabled();
  ui.record_last(label, WidgetRole::TextField, ImGui::IsItemActive());
  ui.same_line();
  if (ui.button("Browse\xE2\x80\xA6")) {
    FilePickerRequest request;
    request.title = filters.empty() ? "Choose a folder" : "Choose a file";
    request.mode = filters.empty() ? FilePickerMode::Folder : FilePickerMode::Open;
    request.filters.assign(filters.begin(), filters.end());
    request.start_folder = browse_start_folder(path_text);
    response.browse = std::move(request);
  }
  ImGui::PopID();
  return response;
}

// An index beyond the list shows an empty face, and picking any entry then counts as a change.
// Picking the entry already selected does not.
bool gui_string_combo(Ui& ui, std::string_view id_label, std::size_t& selected_index,
                      std::span<const std::string> items) {
  const std::string id(id_label);
  const std::string face = selected_index < items.size() ? items[selected_index] : "";
  bool changed = false;
  if (ImGui::BeginCombo(id.c_str(), gui_exact_text(face).c_str())) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The position serves as the id, so entries with the same text can each be chosen.
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(gui_exact_label(items[i], "item").c_str(), i == selected_index) &&
          ui.enabled() && i != selected_index) {
        selected_index = i;
        changed = true;
      }
      ui.record_last(items[i], WidgetRole::MenuItem, i == selected_index);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ui.record_last(face, WidgetRole::Other);
  return changed;
}

// The entries come in the order of `kFileExistsActionOrder`, but what is stored is the action's
// value, not its position in the list. An unknown value shows an empty face and stays until the
// user picks an entry.
bool gui_file_exists_action_combo(Ui& ui, std::string_view id_label, std::int64_t& action) {
  const std::string id = "##" + std::string(id_label);
  const std::string face(file_exists_action_text(action));
  bool changed = false;
  ImGui::SetNextItemWidth(Ui::pt(260));
  if (ImGui::BeginCombo(id.c_str(), face.c_str())) {
    for (const std::int64_t value : kFileExistsActionOrder) {
      const std::string text(file_exists_action_text(value));
      ImGui::PushID(static_cast<int>(value));
      if (ImGui::Selectable(text.c_str(), value == action) && ui.enabled() && value != action) {
        action = value;
        changed = true;
      }
      ui.record_last(text, WidgetRole::MenuItem, value == action);
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ui.record_last(face, WidgetRole::Other);
  return changed;
}

bool gui_drag_number(const std::string& id, std::int64_t& value, std::int64_t min, std::int64_t max,
                     const char* format) {
  // The clamp flag applies the limits to typed numbers as well as to dragging.
  const bool changed = ImGui::DragScalar(id.c_str(), ImGuiDataType_S64, &value, 1.0f, &min, &max,
                                         format, ImGuiSliderFlags_AlwaysClamp);
  // Released where it was pressed (a click, not a drag and not the end of typing): the field
  // opens for typing in the next frame.
  const float slop = ImGui::GetIO().MouseDragThreshold;
  if (ImGui::IsItemDeactivated() && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
      ImGui::IsItemHovered() && ImGui::GetIO().MouseDragMaxDistanceSqr[0] < slop * slop) {
    // An offset of -1 means the widget just drawn, so nothing may be drawn between the drag field
    // and this call.
    ImGui::SetKeyboardFocusHere(-1);
  }
  return changed;
}

bool gui_number_field(Ui& ui, std::string_view id, std::int64_t& value, std::int64_t min,
                      std::int64_t max, std::string_view suffix, float width) {
  // Brings the caller's value into range even when disabled, and without reporting it as a change.
  // `min` must not be above `max`.
  value = std::clamp(value, min, max);
  std::int64_t edited = value;
  const std::string label = "##" + std::string(id);
  // The suffix becomes part of a printf format, " KiB" giving "%lld KiB", so a percent sign in it
  // has to be doubled.
  const std::string format = "%lld" + std::string(suffix);
  ImGui::SetNextItemWidth(width > 0 ? Ui::pt(width) : -FLT_MIN);
  gui_drag_number(label, edited, min, max, format.c_str());
  ui.record_last(id, WidgetRole::TextField, ImGui::IsItemActive());
  edited = std::clamp(edited, min, max);
  // While disabled the edited copy is dropped, so `value` keeps its clamped state.
  if (!ui.enabled() || edited == value) return false;
  value = edited;
  return true;
}

// Failure outranks success when both flags are set. Success colours only the dot; the text stays
// muted unless the operation failed.
void gui_status_line(Ui& ui, std::string_view text, bool failed, bool succeeded) {
  const ThemePalette& p = ui.palette();
  const Color dot = failed ? p.danger : succeeded ? p.success : p.text_muted;
  const float side = Ui::pt(10);
  const float row = ImGui::GetTextLineHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(side, row));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + side / 2, at.y + row / 2), Ui::pt(4),
                                              im_color(dot));
  ui.record("status dot", WidgetRole::Icon, Rect{{at.x, at.y}, {at.x + side, at.y + row}}, failed);
  ui.same_line();
  gui_sized_text(ui, text, 12.5f, failed ? p.danger : p.text_muted);
}

bool gui_check_box(Ui& ui, std::string_view label, bool& flag) {
  const std::string text(label);
  bool value = flag;
  ImGui::Checkbox(text.c_str(), &value);
  // Records the state from before this frame's click; the new one shows up in the next frame.
  ui.record_last(label, WidgetRole::CheckBox, flag);
  if (!ui.enabled() || value == flag) return false;
  flag = value;
  return true;
}

// Despite the name it draws a single entry, a check box with its note below, so the caller runs it
// once per item.
bool gui_export_item_list(Ui& ui, bool& ticked, std::string_view name, std::string_view note) {
  const bool changed = gui_check_box(ui, name, ticked);
  gui_option_note(ui, note, muted(ui));
  ui.space(2);
  return changed;
}

namespace {

// A label column of at least `min_width` points, as high as the row, the text centred on it.
void label_column(Ui& ui, std::string_view text, float min_width, float row_height, Color color) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = text_size(ImGui::GetFont(), text);
  // A text wider than the minimum widens the column and pushes its control to the right instead of
  // running into it.
  const float width = std::max(Ui::pt(min_width), size.x);
  const float height = std::max(row_height, size.y);
  ImGui::Dummy(ImVec2(width, height));
  ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, at.y + (height - size.y) / 2), im_color(color),
                                      text.data(), text.data() + text.size());
  ui.record(text, WidgetRole::Label, Rect{{at.x, at.y}, {at.x + width, at.y + height}});
  ImGui::SameLine(0, 0);
}

}  // namespace

void gui_form_label(Ui& ui, std::string_view label, float row_height, Color color) {
  label_column(ui, form_label_text(label), 132, row_height, color);
}

// Unlike the wide form it leaves trailing colons in place.
void gui_form_label_narrow(Ui& ui, std::string_view label, float row_height, Color color) {
  label_column(ui, label, 120, row_height, color);
}

void gui_row_description(Ui& ui, std::string_view text, float column_width) {
  ImGui::BeginGroup();
  // A dummy without height fixes the group's width, so a short text doesn't let the next column
  // slide left.
  ImGui::Dummy(ImVec2(Ui::pt(column_width), 0));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + Ui::pt(column_width));
  ui.text_colored(text, color_at(ui.palette().text, 0.85f));
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

void settings_locked_option_row(Ui& ui, const core::Options& options, core::OptionId id,
                                const std::function<void(Ui&)>& content) {
  const bool enabled = !core::options_is_locked(options, id);
  // The option's number makes the child's id, which keeps the rows of different options apart.
  const std::string child = "option_row_" + std::to_string(static_cast<int>(id));
  ImGui::BeginChild(child.c_str(), ImVec2(0, ImGui::GetFrameHeightWithSpacing()), false,
                    ImGuiWindowFlags_NoScrollbar);
  ImGui::BeginDisabled(!enabled);
  // A locked option is switched off twice: ImGui greys out its own widgets, while the helpers here
  // look at `ui.enabled()` before they accept a change. `content` must draw with the `Ui` it is
  // given, not with the outer one.
  Ui inner = ui.with_enabled(ui.enabled() && enabled);
  content(inner);
  ImGui::EndDisabled();
  ImGui::EndChild();
}

// The 20-point dummy indents the note; wrapping is off, so a long text runs on in one line.
void gui_option_note(Ui& ui, std::string_view text, Color color) {
  ImGui::Dummy(ImVec2(Ui::pt(20), 0));
  ImGui::SameLine(0, 0);
  gui_sized_text(ui, text, 11.5f, color);
}

void gui_action_menu_items(Ui& ui, std::span<const ActionMenuItem> items,
                           std::optional<int>& chosen) {
  for (const ActionMenuItem& item : items) {
    const bool enabled = item.enabled && ui.enabled();
    // `chosen` is written only on a pick and otherwise left alone, so the caller must clear it
    // beforehand to recognise a new choice.
    if (ImGui::MenuItem(item.label.c_str(), nullptr, false, item.enabled) && enabled) {
      chosen = item.action;
      ImGui::CloseCurrentPopup();
    }
    ui.record_last(item.label, WidgetRole::MenuItem, false, item.enabled);
  }
}

// `reserved` is the room in points to leave free on the right for what follows on the line. The
// text gets at least 10 points even if less is left.
void gui_elided_label(Ui& ui, std::string_view text, Color color, float reserved) {
  ImFont* font = ImGui::GetFont();
  const float width = std::max(Ui::pt(10), ImGui::GetContentRegionAvail().x - Ui::pt(reserved));
  const std::string shown =
      elide_text(text, width, [font](std::string_view part) { return text_size(font, part).x; });
  ui.text_colored(shown, color);
}

void gui_full_width_row(Ui& ui, std::string_view id, const std::function<void(Ui&)>& content) {
  const std::string child(id);
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(width, 0));
  // The child is one framed row high and shows no scrollbar, so content that needs more lines is
  // cut off.
  ImGui::BeginChild(child.c_str(), ImVec2(width, ImGui::GetFrameHeightWithSpacing()), false,
                    ImGuiWindowFlags_NoScrollbar);
  content(ui);
  ImGui::EndChild();
}

}  // namespace quillon::gui
