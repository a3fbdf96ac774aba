// The one list of the main window's views.
#include "gui/shell/views.hpp"

#include <imgui.h>

#include <array>
#include <optional>
#include <type_traits>

#include "gui/app_command.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/panes/local/local_pane.hpp"
#include "gui/panes/remote/remote_pane.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/menu.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/shell/status_bar.hpp"
#include "gui/shell/toolbar.hpp"
#include "gui/state/app_state.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/tabs/message_log.hpp"
#include "gui/tabs/tab_bar.hpp"
#include "gui/transfers/queue_view.hpp"

namespace quillon::gui {

namespace {

// A view's draw function as the list calls it: handed the parts it names, and the command it
// returns (if it returns one) run by the executor.
template <class Draw>
struct ViewCall;
template <class Result, class... Parts>
struct ViewCall<Result (*)(Ui&, Parts&...)> {
  template <auto Draw>
  static void run(Ui& ui, AppState& state) {
    if constexpr (std::is_void_v<Result>) {
      Draw(ui, window_part<std::remove_const_t<Parts>>(state)...);
    } else if (auto command = Draw(ui, window_part<std::remove_const_t<Parts>>(state)...)) {
      gui_execute_command(state, std::move(*command));
    }
  }
};
template <auto Draw>
void view(Ui& ui, AppState& state) {
  ViewCall<decltype(Draw)>::template run<Draw>(ui, state);
}
// A pane: drawn with the parts its commands act on.
template <void (*Draw)(Ui&, const PaneParts&)>
void pane_view(Ui& ui, AppState& state) {
  Draw(ui, pane_parts(state));
}

constexpr std::array kViews{
    ViewEntry{ViewSlot::MainMenu, "main_menu", &view<&gui_main_menu_bar>},
    ViewEntry{ViewSlot::Toolbar, "toolbar", &view<&gui_toolbar_row>},
    ViewEntry{ViewSlot::Quickconnect, "quickconnect", &view<&gui_quickconnect_bar>},
    ViewEntry{ViewSlot::StatusBar, "status_bar", &view<&gui_status_bar>},
    ViewEntry{ViewSlot::MessageLog, "message_log", &view<&gui_message_log_panel>},
    ViewEntry{ViewSlot::QueueView, "queue_view", &view<&queue_view_panel>},
    ViewEntry{ViewSlot::TabBar, "tab_bar", &view<&gui_tab_bar>},
    ViewEntry{ViewSlot::LocalPane, "local_pane", &pane_view<&local_pane_ui>},
    ViewEntry{ViewSlot::RemotePane, "remote_pane", &pane_view<&remote_pane_ui>},
};

}  // namespace

std::span<const ViewEntry> gui_views() { return kViews; }

void gui_draw_view(ViewSlot slot, Ui& ui, AppState& state) {
  for (const ViewEntry& view : kViews) {
    if (view.slot == slot) {
      view.draw(ui, state);
      return;
    }
  }
}

}  // namespace quillon::gui
