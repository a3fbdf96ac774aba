// Drawing the main menu from its model.
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/shell/menu.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/window_parts.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/exact_label.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

// Calls itself for sub-menus and groups with the same `pending`, so a click at any depth ends up
// in the one slot the caller looks at.
void gui_menu_button(Ui& ui, const std::vector<MenuEntry>& entries,
                     std::optional<AppCommand>& pending) {
  for (const MenuEntry& entry : entries) {
    // The last branch takes whatever is not named before it, at present MenuGroup. A new
    // alternative in MenuEntry needs its own branch above it.
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, MenuItem>) {
            // Kept in a local because the toolkit is given a pointer into it during the call
            // below.
            const std::string shortcut = menu_item_shortcut_text(value);
            // Tick boxes and radio choices stay clickable whatever `enabled` says.
            const bool enabled = value.kind != MenuItem::Plain || value.enabled;
            // The command is stored only if the Ui accepts input, so a click in a disabled Ui
            // changes nothing. Plain entries never pass a check mark on.
            if (ImGui::MenuItem(gui_exact_label(value.text).c_str(),
                                shortcut.empty() ? nullptr : shortcut.c_str(),
                                value.kind != MenuItem::Plain && value.checked, enabled) &&
                ui.enabled()) {
              pending = app_command_clone(value.command);
            }
            ui.record_last(value.text, WidgetRole::MenuItem, value.checked, enabled);
          } else if constexpr (std::is_same_v<T, MenuSeparator>) {
            ImGui::Separator();
          } else if constexpr (std::is_same_v<T, MenuSubmenu>) {
            const bool open = ImGui::BeginMenu(gui_exact_label(value.title).c_str());
            ui.record_last(value.title, WidgetRole::MenuItem);
            // Dear ImGui wants EndMenu only after a BeginMenu that returned true.
            if (open) {
              gui_menu_button(ui, value.entries, pending);
              ImGui::EndMenu();
            }
          } else {
            ImGui::Indent();
            gui_menu_button(ui, value.entries, pending);
            ImGui::Unindent();
          }
        },
        entry.value);
  }
}

std::optional<AppCommand> gui_main_menu_bar(Ui& ui, AppServices& services, UserDocuments& documents,
                                            Workspace& workspace, ViewStateStore& views,
                                            DialogStack& dialogs) {
  // Lives for this call only; a pick survives it because the click stores a clone of the command.
  const MenuModel model = gui_build_main_menu(*services.options, documents, workspace);
  std::optional<AppCommand> picked;
  // The row lies inside the top panel, not in a toolkit menu bar: laid out as one, its titles
  // are as wide as their text and their drop-downs open below them.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Both values belong to the surrounding window, so they are kept here and put back after the
  // row.
  const ImGuiLayoutType layout = window->DC.LayoutType;
  const ImGuiWindowFlags flags = window->Flags;
  window->DC.LayoutType = ImGuiLayoutType_Horizontal;
  window->Flags |= ImGuiWindowFlags_MenuBar;
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    const bool open = ImGui::BeginMenu(model[i].title.c_str(), ui.enabled());
    ui.record_last(model[i].title, WidgetRole::MenuItem);
    if (open) {
      // The window has its own values back while the entries are drawn and gets the menu bar ones
      // again for the next title. Leaving out either half would carry one layout into the other's
      // drawing.
      window->DC.LayoutType = layout;
      window->Flags = flags;
      gui_menu_button(ui, model[i].entries, picked);
      ImGui::EndMenu();
      window->DC.LayoutType = ImGuiLayoutType_Horizontal;
      window->Flags |= ImGuiWindowFlags_MenuBar;
    }
  }
  // Without this the rest of the panel would go on being laid out horizontally.
  window->DC.LayoutType = layout;
  window->Flags = flags;
  if (!picked) return std::nullopt;
  // The result can still be empty after a pick, when the hidden files question has been opened
  // instead.
  return gui_main_menu_pick(*services.options, views, dialogs, std::move(*picked));
}

}  // namespace quillon::gui
