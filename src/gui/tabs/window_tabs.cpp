#include "gui/tabs/window_tabs.hpp"

#include "gui/dialogs/message_box.hpp"
#include "gui/state/services.hpp"
#include "gui/state/session_registry.hpp"
#include "gui/state/workspace.hpp"
#include "gui/tabs/connect.hpp"

namespace quillon::gui {

std::size_t gui_new_tab(AppServices& services, SessionRegistry& sessions, Workspace& workspace,
                        std::string local_dir) {
  workspace.tabs.push_back(
      gui_tab_new(gui_spawn_session(services, sessions, SessionOwner::Tab), std::move(local_dir)));
  // Hiding rules start as the filter button was last left.
  workspace.tabs.back().filter =
      core::options_get_int(*services.options, core::OptionId::FilterToggleState) != 0;
  workspace.active_tab = workspace.tabs.size() - 1;
  return workspace.active_tab;
}

void gui_close_tab(Workspace& workspace, std::size_t index) {
  auto& tabs = workspace.tabs;
  if (tabs.size() < 2) {
    // The window always keeps one tab: the last one is disconnected instead.
    gui_disconnect_tab(workspace);
    return;
  }
  if (index >= tabs.size()) return;
  ConnectionTab closed = std::move(tabs[index]);
  tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(index));
  tab_connection_ended(workspace.queue, closed);
  (void)closed.handle.send(engine::DisconnectCommand{});
  std::size_t& active = workspace.active_tab;
  if (active >= tabs.size()) {
    active = tabs.size() - 1;
  } else if (index < active) {
    --active;
  }
  // `closed` goes here: its handle closes the session's command channel, which ends it.
}

AppDialogPtr gui_busy_tab_close_prompt(const Workspace& workspace, std::size_t tab_index) {
  // The answer finds the tab by its session: tabs closed meanwhile move the others.
  const std::uint64_t session =
      tab_index < workspace.tabs.size() ? workspace.tabs[tab_index].handle.id() : 0;
  return std::make_unique<MessageBox>(
      "Close tab", "This tab is busy.\nCancel what it's doing and close it?",
      MessageBoxButtons::YesNo, std::nullopt,
      with_parts<Workspace>([session](Workspace& tabs, MessageBoxReply reply) {
        if (const auto index = gui_tab_of_session(tabs, session)) {
          gui_busy_tab_close_answer(tabs, *index, reply);
        }
      }));
}

void gui_busy_tab_close_answer(Workspace& workspace, std::size_t tab_index, MessageBoxReply reply) {
  if (reply != MessageBoxReply::Yes || tab_index >= workspace.tabs.size()) return;
  workspace.tabs[tab_index].handle.cancel();
  gui_close_tab(workspace, tab_index);
}

}  // namespace quillon::gui
