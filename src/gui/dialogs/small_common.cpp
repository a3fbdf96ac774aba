#include "gui/dialogs/small_common.hpp"

#include <imgui.h>

#include "gui/widgets/ui.hpp"

namespace quillon::gui {

void small_window_column(float width) { ImGui::Dummy(ImVec2(Ui::pt(width), 0)); }

}  // namespace quillon::gui
