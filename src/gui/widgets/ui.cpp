/*
 * Buttons, text, fields, icons and gaps are drawn at once as toolkit items, in the frame in which
 * they are called. The usual path is to work out a size in toolkit units, submit the item, then
 * hand its label and rectangle to the probe through `record_last`. That last step reads the
 * toolkit's last item, so it must come before another item is submitted. A disabled `Ui` still
 * draws its buttons but reports no click from them.
 */
#include "gui/widgets/ui.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "gui/widgets/icons.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"

namespace quillon::gui {

namespace {

constexpr float kButtonMinWidth = 76;
constexpr float kButtonMinHeight = 26;

Rect last_item_rect() {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  return Rect{{min.x, min.y}, {max.x, max.y}};
}

// The larger of padded text and minimum wins per axis. At zoom 1, text 40 wide with 8 of padding
// on both sides comes to 56 and is widened to 76; text 90 wide gives 106. The font must be the one
// the button is drawn with, or the label will not fit its frame.
ImVec2 button_size(std::string_view label, ImFont* font) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 text =
      font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, label.data(), label.data() + label.size());
  return ImVec2(std::max(text.x + 2 * style.FramePadding.x, Ui::pt(kButtonMinWidth)),
                std::max(text.y + 2 * style.FramePadding.y, Ui::pt(kButtonMinHeight)));
}

// The secondary font is whatever is pushed at the time of the call, so a width asked for under
// another font differs from the drawn one.
ImFont* button_font(bool primary) {
  return primary ? detail::font(TextStyle::Strong13) : ImGui::GetFont();
}

}  // namespace

float Ui::button_width(std::string_view label, bool primary) {
  return button_size(label, button_font(primary)).x;
}

float Ui::button_height(std::string_view label, bool primary) {
  return button_size(label, button_font(primary)).y;
}

bool Ui::button(std::string_view label) {
  // The toolkit wants a terminated string, which a view does not promise.
  const std::string text(label);
  const bool clicked = ImGui::Button(text.c_str(), button_size(label, ImGui::GetFont()));
  record_last(label, WidgetRole::Button);
  return clicked && enabled_;
}

bool Ui::primary_button(std::string_view label) {
  const ThemePalette& p = palette();
  const Color on_accent = ui_dark_mode() ? p.on_accent : rgb(0xFFFFFF);
  ImFont* font = button_font(true);
  // Five colours are pushed here and five popped below; the two counts must stay equal, or the
  // accent leaks into later widgets.
  ImGui::PushStyleColor(ImGuiCol_Button, im_color4(p.accent));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, im_color4(color_at(p.accent, 0.9f)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, im_color4(color_at(p.accent, 0.8f)));
  ImGui::PushStyleColor(ImGuiCol_Border, im_color4(p.accent));
  ImGui::PushStyleColor(ImGuiCol_Text, im_color4(on_accent));
  ImGui::PushFont(font);
  const std::string text(label);
  const bool clicked = ImGui::Button(text.c_str(), button_size(label, font));
  ImGui::PopFont();
  ImGui::PopStyleColor(5);
  record_last(label, WidgetRole::PrimaryButton);
  return clicked && enabled_;
}

// Places the buttons from right to left. With the right edge at 400, widths 80 and 100 and a
// spacing of 8, `labels[0]` starts at 320 and `labels[1]` at 212. A `primary` beyond the last
// index leaves the row without a primary button.
std::optional<std::size_t> Ui::button_row_right(std::span<const std::string_view> labels,
                                                std::size_t primary) {
  const ImGuiStyle& style = ImGui::GetStyle();
  float x = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  const float y = ImGui::GetCursorPosY();
  std::optional<std::size_t> clicked;
  float row_height = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const ImVec2 size = button_size(labels[i], button_font(i == primary));
    x -= size.x;
    ImGui::SetCursorPos(ImVec2(x, y));
    const bool hit = i == primary ? primary_button(labels[i]) : button(labels[i]);
    if (hit && !clicked) clicked = i;
    x -= style.ItemSpacing.x;
    row_height = std::max(row_height, size.y);
  }
  // The buttons were placed by hand, so the cursor goes back to the row's top and one empty item
  // as tall as the tallest button moves the layout below the row.
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX(), y));
  ImGui::Dummy(ImVec2(0, row_height));
  return clicked;
}

void Ui::text(std::string_view text, std::optional<float> wrap_width) {
  // The toolkit counts the wrap position from the window's left, hence the cursor is added.
  // Without `wrap_width`, a wrap position pushed by the caller still applies.
  if (wrap_width) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + pt(*wrap_width));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap_width) ImGui::PopTextWrapPos();
  record_last(text, WidgetRole::Label);
}

void Ui::text_colored(std::string_view text, Color color) {
  ImGui::PushStyleColor(ImGuiCol_Text, im_color4(color));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  record_last(text, WidgetRole::Label);
}

bool Ui::text_field(std::string_view id, std::string& value, bool focus, bool* submitted) {
  const std::string label = "##" + std::string(id);
  // Focus goes to the next item submitted, so this must precede the input.
  if (focus && enabled_) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(-FLT_MIN);
  // With this flag the return value means Enter, not a change, so edits are asked for separately
  // below.
  const bool entered =
      ImGui::InputText(label.c_str(), &value, ImGuiInputTextFlags_EnterReturnsTrue);
  const bool edited = ImGui::IsItemEdited();
  if (submitted != nullptr) *submitted = entered && enabled_;
  record_last(id, WidgetRole::TextField, ImGui::IsItemActive());
  return edited;
}

void Ui::icon(IconKind kind, float side, Color color) {
  const float s = pt(side);
  // Read before the empty item, which moves the cursor on.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(s, s));
  if (ImGui::IsItemVisible()) {
    gui_paint_icon(ImGui::GetWindowDrawList(), kind, Rect{{at.x, at.y}, {at.x + s, at.y + s}},
                   color);
  }
  record_last("icon", WidgetRole::Icon);
}

void Ui::space(float points) { ImGui::Dummy(ImVec2(0, pt(points))); }

void Ui::same_line(float spacing_points) {
  // A negative spacing selects the style's own spacing; 0 makes the items touch.
  ImGui::SameLine(0, spacing_points < 0 ? -1.0f : pt(spacing_points));
}

// Takes its rectangle from the last item, so call it straight after the widget. The widget counts
// as enabled only if both the area and the argument say so.
void Ui::record_last(std::string_view label, WidgetRole role, bool selected, bool enabled) const {
  if (probe_ == nullptr) return;
  probe_->add(
      WidgetRecord{std::string(label), role, last_item_rect(), enabled_ && enabled, selected});
}

void Ui::record(std::string_view label, WidgetRole role, Rect rect, bool selected) const {
  if (probe_ == nullptr) return;
  probe_->add(WidgetRecord{std::string(label), role, rect, enabled_, selected});
}

}  // namespace quillon::gui
