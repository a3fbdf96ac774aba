/*
 * Builds the window's composite widgets from toolkit items and direct painting. Most of them
 * reserve their space with an empty item or an invisible button, paint over that rectangle through
 * the window's draw list, and then report it to the probe. Painting does not change the toolkit's
 * last item, so hover tests and records may follow it, but they must come before the next item is
 * submitted. Clicks count only while the `Ui` is enabled. Text with letter spacing is laid out
 * twice by the same helper, first to measure and then to paint, so both passes need the same font,
 * text and spacing.
 */
#include "gui/widgets/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>

#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/geometry.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace {

// Text with extra space after every character (the toolkit has no letter spacing).
ImVec2 spaced_text(ImDrawList* painter, ImFont* font, ImVec2 at, Color color, std::string_view text,
                   float spacing) {
  // A null painter only measures; the returned size is the same either way.
  float x = at.x;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    // Stops when no character can be read, as the loop would otherwise not advance.
    if (n <= 0) break;
    if (painter != nullptr) {
      painter->AddText(font, font->FontSize, ImVec2(x, at.y), im_color(color), p, p + n);
    }
    // The spacing also follows the last character: seven characters at 0.3 points add 2.1 points,
    // not 1.8.
    x += font->GetCharAdvance(static_cast<ImWchar>(c)) + spacing;
    p += n;
  }
  return ImVec2(x - at.x, font->FontSize);
}

Rect item_rect() {
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  return Rect{{a.x, a.y}, {b.x, b.y}};
}

// The full Unicode upper-case mapping, language-neutral (a sharp s becomes "SS").
std::string upper_case(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the system's language; under Turkish rules an
  // "i" would become a dotted capital.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

void gui_hint_text(Ui& ui, std::string_view text) {
  const std::string upper = upper_case(text);
  ImFont* font = detail::font(TextStyle::Caption);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size = spaced_text(nullptr, font, at, {}, upper, Ui::pt(0.9f));
  // The space is taken even when the text is scrolled out of view, so that the layout does not
  // depend on visibility.
  ImGui::Dummy(size);
  if (ImGui::IsItemVisible()) {
    spaced_text(ImGui::GetWindowDrawList(), font, at, ui.palette().text_muted, upper, Ui::pt(0.9f));
  }
  // The record holds the upper-case text: a hint given as "General" is found as "GENERAL".
  ui.record_last(upper, WidgetRole::Label);
}

void gui_titled_section(Ui& ui, std::string_view title,
                        const std::function<void(Ui&, const ThemePalette&)>& content) {
  const ThemePalette& palette = ui.palette();
  ImGui::BeginGroup();
  // The title scopes the ids of the content, so two sections may use the same widget labels as
  // long as their titles differ. The content has to leave the toolkit's id and group stacks as it
  // found them.
  ImGui::PushID(title.data(), title.data() + title.size());
  ui.space(4);
  gui_hint_text(ui, title);
  content(ui, palette);
  ui.space(8);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The line is painted without being an item and takes no room itself; the space after it keeps
  // the next widget off it.
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + width, at.y),
                                      im_color(color_at(palette.border, 0.7f)), Ui::pt(1));
  ui.space(2);
  ImGui::PopID();
  ImGui::EndGroup();
}

void gui_icon_widget_18(Ui& ui) {
  const ThemePalette& p = ui.palette();
  const float s = Ui::pt(18);
  const float row = ImGui::GetFrameHeight();
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  // Centres the square in the row: with a row of 26 and a side of 18 it starts 4 lower. In a row
  // lower than the square the offset stays at 0.
  const ImVec2 min(cursor.x, cursor.y + std::max(0.0f, (row - s) / 2));
  ImGui::Dummy(ImVec2(s, std::max(s, row)));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(min, ImVec2(min.x + s, min.y + s), im_color(p.accent), Ui::pt(5));
  const ImU32 stroke = im_color(ui_dark_mode() ? p.on_accent : rgb(0xFFFFFF));
  const float l = min.x;
  const float r = min.x + s;
  const float cy = min.y + s / 2;
  const float w = Ui::pt(1.6f);
  const auto at = [](float x, float y) { return ImVec2(x, y); };
  // Two arrows with half heads, the upper one pointing right and the lower one left. At zoom 1,
  // measured from the square's corner, the upper shaft runs from 4.5 to 13.5 at height 6, and its
  // head comes down from (10.5, 3) to the shaft's right end. The lower arrow is the same shape
  // turned by half a circle.
  painter->AddLine(at(l + Ui::pt(4.5f), cy - Ui::pt(3)), at(r - Ui::pt(4.5f), cy - Ui::pt(3)),
                   stroke, w);
  painter->AddLine(at(r - Ui::pt(7.5f), cy - Ui::pt(6)), at(r - Ui::pt(4.5f), cy - Ui::pt(3)),
                   stroke, w);
  painter->AddLine(at(l + Ui::pt(4.5f), cy + Ui::pt(3)), at(r - Ui::pt(4.5f), cy + Ui::pt(3)),
                   stroke, w);
  painter->AddLine(at(l + Ui::pt(7.5f), cy + Ui::pt(6)), at(l + Ui::pt(4.5f), cy + Ui::pt(3)),
                   stroke, w);
  // Recorded before the name is laid out, while the square is still the last item.
  ui.record_last("brand mark", WidgetRole::Icon);
  ui.same_line(6);
  ImFont* font = detail::font(TextStyle::Brand);
  const ImVec2 text_at = ImGui::GetCursorScreenPos();
  const ImVec2 size = spaced_text(nullptr, font, text_at, {}, "Quillon", Ui::pt(0.3f));
  ImGui::Dummy(ImVec2(size.x, std::max(size.y, row)));
  spaced_text(painter, font, ImVec2(text_at.x, text_at.y + std::max(0.0f, (row - size.y) / 2)),
              p.text, "Quillon", Ui::pt(0.3f));
  ui.record_last("Quillon", WidgetRole::Label);
}

void gui_tinted_badge(Ui& ui, Color tone, std::string_view text) {
  const bool dark = ui_dark_mode();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float mx = Ui::pt(10);
  const float my = Ui::pt(6);
  ImFont* font = ImGui::GetFont();
  // The wrap width here must equal the one given to `AddText` below, or the text outgrows its box.
  // In a width of 300 at zoom 1 it wraps at 280; two lines of a 13-high font then give a box of 26
  // + 12 = 38.
  const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, width - 2 * mx, text.data(),
                                          text.data() + text.size());
  const ImVec2 end(at.x + width, at.y + size.y + 2 * my);
  ImGui::Dummy(ImVec2(width, end.y - at.y));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(at, end, im_color(color_at(tone, dark ? 0.1f : 0.07f)), Ui::pt(5));
  painter->AddRect(at, end, im_color(color_at(tone, 0.45f)), Ui::pt(5), 0, Ui::pt(1));
  painter->AddText(font, font->FontSize, ImVec2(at.x + mx, at.y + my), im_color(tone), text.data(),
                   text.data() + text.size(), width - 2 * mx);
  ui.record_last(text, WidgetRole::Label);
}

bool gui_tab_header(Ui& ui, std::string_view text, bool selected, std::string_view id) {
  const ThemePalette& p = ui.palette();
  // Five points on both sides set neighbouring tabs apart. No `SameLine` follows the closing gap,
  // so a caller that wants another tab in the row has to ask for it.
  ImGui::Dummy(ImVec2(Ui::pt(5), 0));
  ImGui::SameLine(0, 0);
  ImFont* font = detail::font(selected ? TextStyle::Strong12 : TextStyle::Label12);
  ImGui::PushFont(font);
  ImGui::PushStyleColor(ImGuiCol_Text, im_color4(selected ? p.text : p.text_muted));
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  const bool clicked = ImGui::Button(gui_exact_label(text, id).c_str());
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  // Taken now because the closing gap below becomes the last item.
  const Rect r = item_rect();
  if (selected) {
    // The underline lies 2 points below the button's rectangle, outside the space reserved for it,
    // so what follows must leave room.
    ImGui::GetWindowDrawList()->AddLine(ImVec2(r.min.x, r.max.y + Ui::pt(2)),
                                        ImVec2(r.max.x, r.max.y + Ui::pt(2)), im_color(p.accent),
                                        Ui::pt(1.5f));
  } else if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  ui.record(text, WidgetRole::Tab, r, selected);
  ImGui::SameLine(0, 0);
  ImGui::Dummy(ImVec2(Ui::pt(5), 0));
  return clicked && ui.enabled();
}

bool gui_nav_item(Ui& ui, IconKind icon, std::string_view text, bool selected) {
  const ThemePalette& p = ui.palette();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = Ui::pt(26);
  const std::string id(text);
  // The text doubles as the id, so items with the same text need different id scopes. The button
  // paints nothing itself; it supplies the click, the hover state and the rectangle.
  const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(width, height));
  const Rect r = item_rect();
  if (ImGui::IsItemVisible()) {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    Color icon_color = p.text_muted;
    Color text_color = color_at(p.text, 0.85f);
    if (selected) {
      // The background goes first, since the draw list paints in order and would otherwise cover
      // the icon and text.
      painter->AddRectFilled(ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y),
                             im_color(color_at(p.accent, ui_dark_mode() ? 0.13f : 0.1f)),
                             Ui::pt(5));
      icon_color = p.accent;
      text_color = p.text;
    } else if (ImGui::IsItemHovered()) {
      painter->AddRectFilled(ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y),
                             ImGui::GetColorU32(ImGuiCol_ButtonHovered), Ui::pt(5));
    }
    const float cy = r.center().y;
    // The icon is 14 points square, from 8 to 22 points in; the text starts at 30, which leaves 8
    // between them.
    gui_paint_icon(
        painter, icon,
        Rect{{r.min.x + Ui::pt(8), cy - Ui::pt(7)}, {r.min.x + Ui::pt(22), cy + Ui::pt(7)}},
        icon_color);
    ImFont* font = detail::font(TextStyle::Body);
    painter->AddText(font, font->FontSize, ImVec2(r.min.x + Ui::pt(30), cy - font->FontSize / 2),
                     im_color(text_color), id.c_str());
  }
  ui.record(text, WidgetRole::NavItem, r, selected);
  return clicked && ui.enabled();
}

void gui_key_value_grid(Ui& ui, std::string_view id,
                        std::span<const std::pair<std::string, std::string>> rows) {
  const std::string table_id(id);
  // Pushed and popped outside the `if`, so the pair stays balanced when the table is clipped and
  // `BeginTable` returns false. `EndTable` may be called only after a true result.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(Ui::pt(7), Ui::pt(2)));
  if (ImGui::BeginTable(table_id.c_str(), 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("key", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    for (const auto& [key, value] : rows) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ui.text_colored(key, ui.palette().text_muted);
      ImGui::TableSetColumnIndex(1);
      // Position 0 wraps at the right end of the column; `ui.text` gets no width of its own and so
      // follows it.
      ImGui::PushTextWrapPos(0);
      ui.text(value);
      ImGui::PopTextWrapPos();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

bool gui_card_frame(Ui& ui, std::int64_t& value,
                    std::span<const std::pair<std::int64_t, std::string>> choices) {
  const ThemePalette& p = ui.palette();
  bool changed = false;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // The segments go on the upper channel, the card behind them once their extent is known.
  painter->ChannelsSplit(2);
  painter->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float margin = Ui::pt(2);
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  // The address of the value tells apart two controls with the same labels. It must stay the same
  // from frame to frame, or a press and its release belong to different ids and the click is lost.
  ImGui::PushID(&value);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(margin, margin));
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const auto& [key, label] = choices[i];
    // Decided before the button is drawn, so a newly clicked segment gets its selected look in the
    // next frame. A value that matches no key leaves the segments all unselected.
    const bool current = key == value;
    if (i > 0) ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Button, current ? im_color4(p.control_bg) : ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Border, current ? im_color4(p.border) : ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, im_color4(current ? p.text : p.text_muted));
    ImGui::PushFont(detail::font(current ? TextStyle::Strong13 : TextStyle::Body));
    if (ImGui::Button(label.c_str(), ImVec2(0, Ui::pt(20))) && ui.enabled()) {
      // Compared before the assignment: with the value at 1, a click on key 2 reports a change,
      // while a click on key 1 does not.
      changed = changed || value != key;
      value = key;
    }
    ImGui::PopFont();
    ImGui::PopStyleColor(3);
    ui.record_last(label, WidgetRole::Button, current);
  }
  ImGui::PopStyleVar();
  ImGui::PopID();
  ImGui::EndGroup();
  // After `EndGroup` the last item is the whole group, so this is the lower right corner of the
  // segments together.
  const ImVec2 end = ImGui::GetItemRectMax();
  painter->ChannelsSetCurrent(0);
  const ImVec2 card_max(end.x + margin, end.y + margin);
  painter->AddRectFilled(start, card_max, im_color(p.input_bg), Ui::pt(6));
  painter->AddRect(start, card_max, im_color(p.border), Ui::pt(6), 0, Ui::pt(1));
  painter->ChannelsMerge();
  // Going back to the start and reserving the full card counts its margins in the layout; the
  // group alone would leave them out.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(card_max.x - start.x, card_max.y - start.y));
  return changed;
}

void gui_icon_label(Ui& ui, IconKind icon, std::string_view text) {
  const ThemePalette& p = ui.palette();
  const float row = ImGui::GetFrameHeight();
  const float side = Ui::pt(14);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(side, row));
  gui_paint_icon(ImGui::GetWindowDrawList(), icon,
                 Rect{{at.x, at.y + (row - side) / 2}, {at.x + side, at.y + (row + side) / 2}},
                 p.text_muted);
  ImGui::SameLine();
  ImFont* font = detail::font(TextStyle::Strong12);
  const float limit = Ui::pt(160);
  const ImVec2 full =
      font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size());
  const ImVec2 text_at = ImGui::GetCursorScreenPos();
  // A short text takes its own width and a long one stops at the limit, so what follows on the
  // line moves up to short labels.
  const float width = std::min(full.x, limit);
  ImGui::Dummy(ImVec2(width, row));
  const ImVec2 y_at(text_at.x, text_at.y + (row - font->FontSize) / 2);
  const FittedLine line = gui_fit_line(font, text, limit);
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, y_at, im_color(p.text),
                                      line.shown.c_str());
  if (line.cut && ImGui::IsItemHovered()) {
    const std::string whole(text);
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    ImGui::SetTooltip("%s", whole.c_str());
  }
  // Records the full text even when it is shown cut, so a lookup does not depend on the fitted
  // width.
  ui.record_last(text, WidgetRole::Label);
}

// Text that fits comes back unchanged. Otherwise the width of the ellipsis is set aside first and
// the rest is filled with whole characters. With a width of 160, an ellipsis of 10 and characters
// 8 wide, 150 remain: 18 characters take 144, and a 19th would need 152.
FittedLine gui_fit_line(ImFont* font, std::string_view text, float width) {
  const char* end = text.data() + text.size();
  if (font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), end).x <= width) {
    return FittedLine{std::string(text), false};
  }
  const char* ellipsis = "\xE2\x80\xA6";
  // When the ellipsis alone is wider than the limit, the room is 0, no character is kept and the
  // result is just the ellipsis.
  const float room =
      std::max(0.0f, width - font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, ellipsis).x);
  const char* cut = text.data();
  // Called for where it stops, not for the size: `cut` receives the start of the first character
  // that did not fit, so a multi-byte character is not split.
  font->CalcTextSizeA(font->FontSize, room, 0, text.data(), end, &cut);
  std::string shown(text.data(), cut);
  shown += ellipsis;
  return FittedLine{std::move(shown), true};
}

// Shows the tooltip whenever it is called; testing for hover is left to the caller.
void gui_whole_line_tooltip(Ui& ui, std::string_view text) {
  ImGui::BeginTooltip();
  // On a display 600 wide the wrap is 480; at zoom 1 the cap of 560 takes over from a width of
  // 700.
  const float wrap = std::min(Ui::pt(560), ImGui::GetIO().DisplaySize.x * 0.8f);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  // Has to come before `EndTooltip`, after which the last item is again the one of the window
  // underneath.
  ui.record_last(text, WidgetRole::Label);
  ImGui::EndTooltip();
}

}  // namespace quillon::gui
