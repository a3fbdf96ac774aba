#include "gui/shell/about_window.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <array>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/small_common.hpp"
#include "gui/shell/command_line.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"
#include "storage/paths.hpp"

namespace quillon::gui {

std::string about_platform_text() {
  struct utsname names {};
  std::string system = "unknown";
  std::string machine = "unknown";
  if (::uname(&names) == 0) {
    system = core::ascii_lower(names.sysname);
    machine = names.machine;
  }
  return fmt::format("{} \xC2\xB7 {} ({}-bit)", system, machine, sizeof(void*) * 8);
}

std::vector<std::pair<std::string, std::string>> about_rows() {
  const std::string_view version = kVersionText.substr(kVersionText.rfind(' ') + 1);
  return {{"Version", std::string(version)},
          {"Platform", about_platform_text()},
          {"Settings folder", core::utf8_repair(storage::resolve_config_dir().native())}};
}

bool AboutDialog::draw(Ui& ui) {
  small_window_column(380);
  gui_icon_widget_18(ui);
  ui.text_colored("Files, servers and clouds in one window.", ui.palette().text_muted);
  ui.space(10);
  gui_key_value_grid(ui, "about", about_rows());
  constexpr std::array<std::string_view, 1> kButtons{"Done"};
  return gui_dialog_buttons(ui, kButtons, true).has_value();
}

void gui_open_about_dialog(DialogStack& dialogs) {
  gui_push_dialog(dialogs, std::make_unique<AboutDialog>());
}

}  // namespace quillon::gui
