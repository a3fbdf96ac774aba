#include "gui/transfers/file_exists_body.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <ctime>

#include "core/options.hpp"
#include "core/size_format.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

FileCardLines file_card_lines(const FileCard& card, const core::Options& options) {
  FileCardLines lines;
  lines.name = card.name;
  if (!card.size) {
    lines.size = "Unknown size";
  } else {
    // A size to read at a glance, and, where the file lists count bytes, the exact count that
    // tells two copies apart.
    lines.size = core::format_size_in_units(options, *card.size);
    if (core::options_get_int(options, core::OptionId::SizeFormat) == 0 && *card.size >= 1024) {
      const bool grouped =
          core::options_get_int(options, core::OptionId::SizeThousandsSeparator) != 0;
      lines.size += " (" + core::format_integer_grouped(*card.size, grouped) + " bytes)";
    }
  }
  if (card.modified) lines.modified = format_local_datetime(*card.modified);
  return lines;
}

namespace {

// Text of a size in points, drawn by the draw list at `at`; its extent.
ImVec2 paint_text(ImFont* font, float points, ImVec2 at, Color color, std::string_view text,
                  bool paint = true) {
  const float size = Ui::pt(points);
  const ImVec2 extent =
      font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  if (paint) {
    ImGui::GetWindowDrawList()->AddText(font, size, at, im_color(color), text.data(),
                                        text.data() + text.size());
  }
  return extent;
}

}  // namespace

bool gui_pill_tag(Ui& ui, std::string_view text, Color color) {
  ImFont* font = detail::font(TextStyle::Strong13);
  const float size = Ui::pt(9.5f);
  // 0.5 points of extra spacing after each character.
  float width = 0;
  for (char c : text) {
    width += font->GetCharAdvance(static_cast<ImWchar>(static_cast<unsigned char>(c))) * size /
                 font->FontSize +
             Ui::pt(0.5f);
  }
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 box(width + Ui::pt(10), size + Ui::pt(2));
  const std::string id = "##pill" + std::string(text);
  const bool clicked = ImGui::InvisibleButton(id.c_str(), box);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(at, ImVec2(at.x + box.x, at.y + box.y),
                         im_color(color_at(color, ui_dark_mode() ? 0.16f : 0.1f)), Ui::pt(3));
  float x = at.x + Ui::pt(5);
  for (char c : text) {
    painter->AddText(font, size, ImVec2(x, at.y + Ui::pt(1)), im_color(color), &c, &c + 1);
    x += font->GetCharAdvance(static_cast<ImWchar>(static_cast<unsigned char>(c))) * size /
             font->FontSize +
         Ui::pt(0.5f);
  }
  ui.record_last(text, WidgetRole::Label);
  return clicked && ui.enabled();
}

void gui_file_card(Ui& ui, const core::Options& options, const FileCard& card) {
  const ThemePalette& p = ui.palette();
  const FileCardLines lines = file_card_lines(card, options);
  const float width = Ui::pt(card.width);
  const float mx = Ui::pt(12);
  const float my = Ui::pt(10);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->ChannelsSplit(2);
  painter->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + mx, start.y + my));
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(width, 0));
  gui_hint_text(ui, card.caption);
  if (card.newer) {
    ui.same_line(6);
    gui_pill_tag(ui, "NEWER", p.accent);
  }
  ImFont* body = detail::font(TextStyle::Body);
  const std::string name = elide_text(lines.name, width, [body](std::string_view part) {
    return body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, part.data(), part.data() + part.size())
        .x;
  });
  ui.text_colored(name, p.text_muted);
  ImGui::PushFont(detail::font(TextStyle::Strong13));
  ui.text(lines.size);
  ImGui::PopFont();
  // An empty time still takes its line, so both cards stay the same height.
  ImGui::PushStyleColor(ImGuiCol_Text, im_color4(p.text_muted));
  ImGui::TextUnformatted(lines.modified.empty() ? " " : lines.modified.c_str());
  ImGui::PopStyleColor();
  ui.record_last(lines.modified, WidgetRole::Label);
  ImGui::EndGroup();
  painter->ChannelsSetCurrent(0);
  const ImVec2 end(start.x + width + 2 * mx, ImGui::GetItemRectMax().y + my);
  painter->AddRectFilled(start, end, im_color(p.window_bg), Ui::pt(8));
  painter->AddRect(start, end, im_color(p.border), Ui::pt(8), 0, Ui::pt(1));
  painter->ChannelsMerge();
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
  ui.record(card.caption, WidgetRole::Panel, Rect{{start.x, start.y}, {end.x, end.y}});
}

void gui_file_card_pair(Ui& ui, const core::Options& options, const FileCard& left,
                        const FileCard& right) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(Ui::pt(8), ImGui::GetStyle().ItemSpacing.y));
  ImGui::PushID("left");
  gui_file_card(ui, options, left);
  ImGui::PopID();
  ImGui::SameLine();
  ImGui::PushID("right");
  gui_file_card(ui, options, right);
  ImGui::PopID();
  ImGui::PopStyleVar();
}

ActionRowResponse gui_action_row(Ui& ui, const ActionRow& row) {
  ActionRowResponse response;
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = Ui::pt(24);
  const bool active = row.enabled && ui.enabled();
  ImGui::BeginDisabled(!row.enabled);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const std::string id = "##row" + row.title;
  const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(width, height));
  response.clicked = clicked && active;
  response.hovered = active && ImGui::IsItemHovered();
  ui.record_last(row.title, WidgetRole::NavItem, row.selected, row.enabled);
  ImGui::EndDisabled();
  if (ImGui::IsItemVisible()) {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 end(at.x + width, at.y + height);
    if (row.selected) {
      painter->AddRectFilled(at, end, im_color(color_at(row.tone, 0.12f)), Ui::pt(6));
      painter->AddRect(at, end, im_color(color_at(row.tone, 0.6f)), Ui::pt(6), 0, Ui::pt(1));
    } else if (response.hovered) {
      painter->AddRectFilled(at, end, ImGui::GetColorU32(ImGuiCol_FrameBgHovered), Ui::pt(6));
    }
    const float cy = at.y + height / 2;
    const ImVec2 centre(at.x + Ui::pt(12), cy);
    painter->AddCircle(centre, Ui::pt(4.5f), im_color(row.selected ? row.tone : row.muted), 0,
                       Ui::pt(1));
    if (row.selected) painter->AddCircleFilled(centre, Ui::pt(2.5f), im_color(row.tone));
    ImFont* font = detail::font(TextStyle::Body);
    const ImVec2 title = paint_text(font, 13, ImVec2(at.x + Ui::pt(26), 0), {}, row.title, false);
    paint_text(font, 13, ImVec2(at.x + Ui::pt(26), cy - title.y / 2),
               row.available ? row.text : color_at(row.muted, 0.6f), row.title);
    const ImVec2 desc = paint_text(font, 11.5f, ImVec2(), {}, row.description, false);
    paint_text(font, 11.5f, ImVec2(at.x + Ui::pt(210), cy - desc.y / 2), row.muted,
               row.description);
  }
  return response;
}

bool gui_new_name_field(Ui& ui, Color label_color, std::string& name) {
  ImGui::Dummy(ImVec2(Ui::pt(26), 0));
  ImGui::SameLine(0, 0);
  ImGui::AlignTextToFramePadding();
  ui.text_colored("New name", label_color);
  ui.same_line();
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText("##new_name", &name);
  const bool edited = ImGui::IsItemEdited() && ui.enabled();
  ui.record_last("New name", WidgetRole::TextField, ImGui::IsItemActive());
  return edited;
}

}  // namespace quillon::gui
