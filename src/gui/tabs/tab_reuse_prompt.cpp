#include "gui/tabs/tab_reuse_prompt.hpp"

#include <imgui.h>

#include <array>
#include <utility>

#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/prompts/tab_reply.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/connect.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace {

constexpr float kReuseColumn = 400;

}  // namespace

std::optional<std::int64_t> tab_reuse_saved_choice(const TabReuseModel& model) {
  if (!model.dont_ask) return std::nullopt;
  return 2 - static_cast<std::int64_t>(model.choice);
}

TabReuseEvent tab_reuse_draw(Ui& ui, TabReuseModel& model) {
  ImGui::Dummy(ImVec2(Ui::pt(kReuseColumn), 0));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + Ui::pt(kReuseColumn));
  gui_prompt_heading(ui, "You're already connected here. Where should the new connection go?");
  ImGui::PopTextWrapPos();
  std::int64_t choice = model.choice;
  const std::array<std::pair<std::int64_t, std::string>, 2> options = {
      std::pair<std::int64_t, std::string>{1, "Open a new tab"},
      std::pair<std::int64_t, std::string>{0, "Replace this one"}};
  prompt_card(ui, "where", kReuseColumn, 6, ui_dark_mode() ? rgb(0x1B1F26) : rgb(0xF4F5F7),
              [&](Ui& inner) {
                for (const auto& [value, label] : options) {
                  const bool selected = choice == value;
                  if (ImGui::RadioButton(label.c_str(), selected) && inner.enabled()) {
                    choice = value;
                  }
                  inner.record_last(label, WidgetRole::NavItem, selected);
                }
              });
  model.choice = static_cast<std::uint8_t>(choice);
  ui.space(6);
  gui_check_box(ui, "Don't ask again", model.dont_ask);
  constexpr std::array<std::string_view, 2> kButtons = {"Connect", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, true);
  if (!pressed) return TabReuseEvent::None;
  return *pressed == 0 ? TabReuseEvent::Connect : TabReuseEvent::Cancel;
}

void tab_reuse_connect(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                       DialogStack& dialogs, TabReuseModel model) {
  gui_tab_reuse_apply(
      services, sessions, workspace, dialogs, std::move(model.site), std::move(model.remote_path),
      model.choice == 1 ? TabReuseChoice::NewTab : TabReuseChoice::ReplaceThisOne, model.dont_ask);
}

bool TabReusePrompt::draw(Ui& ui, AppServices& services, SessionRegistry& sessions,
                          Workspace& workspace, DialogStack& dialogs) {
  switch (tab_reuse_draw(ui, model_)) {
    case TabReuseEvent::None:
      return false;
    case TabReuseEvent::Cancel:
      return true;
    case TabReuseEvent::Connect:
      break;
  }
  tab_reuse_connect(services, sessions, workspace, dialogs, std::move(model_));
  return true;
}

void gui_open_tab_reuse_prompt(const Workspace& workspace, DialogStack& dialogs,
                               const core::Site& site,
                               std::optional<core::ServerPath> remote_path) {
  gui_push_tab_question(
      workspace, dialogs,
      std::make_unique<TabReusePrompt>(TabReuseModel{site, std::move(remote_path)}));
}

}  // namespace quillon::gui
