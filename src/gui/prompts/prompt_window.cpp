/*
 * Gives the prompt windows their shared pieces: a guard that lets one answer through, the refuse
 * and accept buttons, a card drawn behind its content, and the wiping of typed secrets. The
 * drawing functions run once per frame and keep nothing between frames; only PromptAnswerOnce has
 * state.
 */
#include "gui/prompts/prompt_window.hpp"

#include <imgui.h>

#include <algorithm>

#include "engine/secret.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

bool PromptAnswerOnce::send(SessionRegistry& sessions, Workspace& workspace,
                            engine::PromptAnswer answer) {
  if (answered_) return false;
  // Marked before sending and whatever the send returns, so true means an answer was tried, even
  // if its session is gone.
  answered_ = true;
  gui_send_prompt_reply(sessions, workspace, route_, std::move(answer));
  return true;
}

SecurityChoice security_buttons(Ui& ui, std::string_view accept_label, bool accept_enabled) {
  ui.space(12);
  // Laid out from the right end: the accepting button there, "Don't connect" left of it, each
  // as wide as it is drawn (the primary one in its strong font).
  const float total = Ui::button_width("Don't connect", true) + ImGui::GetStyle().ItemSpacing.x +
                      Ui::button_width(accept_label, false);
  const float avail = ImGui::GetContentRegionAvail().x;
  if (avail > total) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - total);
  SecurityChoice choice = SecurityChoice::None;
  if (ui.primary_button("Don't connect")) choice = SecurityChoice::Refuse;
  ImGui::SameLine();
  ImGui::BeginDisabled(!accept_enabled);
  if (ui.button(accept_label) && accept_enabled) choice = SecurityChoice::Accept;
  ImGui::EndDisabled();
  if (!accept_enabled) ui.record_last(accept_label, WidgetRole::Button, false, false);
  // A click in the same frame wins over Enter, which can only refuse.
  if (choice == SecurityChoice::None && ui.presses(Key::Enter) > 0) choice = SecurityChoice::Refuse;
  return choice;
}

Color prompt_card_fill() { return ui_dark_mode() ? rgb(0x14171C) : rgb(0xFFFFFF); }

void prompt_card(Ui& ui, std::string_view id, float width, float radius, Color fill,
                 const std::function<void(Ui&)>& content) {
  const Color border = ui_dark_mode() ? rgb(0x252A33) : rgb(0xDFE2E7);
  const float mx = Ui::pt(12);
  const float my = Ui::pt(10);
  const float outer = Ui::pt(width);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // The card's height is known only once the content is laid out, so content goes to channel 1 and
  // the fill later to channel 0, beneath it. Dear ImGui doesn't nest splits on one draw list, so
  // the content must not open another card in the same window.
  painter->ChannelsSplit(2);
  painter->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + mx, start.y + my));
  const std::string child(id);
  ImGui::PushID(child.c_str());
  ImGui::BeginGroup();
  // At scale 1 a 300-wide card leaves 300 - 2 * 12 = 276 for the content; the dummy holds that
  // width even when the content is narrower.
  ImGui::Dummy(ImVec2(outer - 2 * mx, 0));
  ImGui::PushItemWidth(outer - 2 * mx);
  content(ui);
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  ImGui::PopID();
  painter->ChannelsSetCurrent(0);
  const ImVec2 end(start.x + outer, ImGui::GetItemRectMax().y + my);
  painter->AddRectFilled(start, end, im_color(fill), Ui::pt(radius));
  painter->AddRect(start, end, im_color(border), Ui::pt(radius), 0, Ui::pt(1));
  painter->ChannelsMerge();
  // Back at the corner, a dummy of the card's full size makes the layout below clear the bottom
  // margin too.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
  ui.record(id, WidgetRole::Panel, Rect{{start.x, start.y}, {end.x, end.y}});
}

void wipe_secret(std::string& text) {
  // clear() alone would only set the length to 0 and leave the characters in memory.
  if (!text.empty()) engine::secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace quillon::gui
