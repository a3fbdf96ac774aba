#include <imgui.h>
#include <imgui_internal.h>

#include "gui/shell/doc_capture/doc_capture.hpp"
#include "gui/shell/frame.hpp"
#include "gui/transfers/file_exists_body.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace {

// The badge's box: its 9.5-point text with a point above and below.
constexpr float kBadgeHeight = 11.5f;
// From the window's top edge: the box sits in the free middle of the menu row.
constexpr float kTopMargin = 3;

}  // namespace

void doc_capture_scene_heading(Ui& ui, const DocCaptureScene& scene) {
  ImFont* font = detail::font(TextStyle::Heading);
  ImGui::PushFont(font);
  ui.text_colored(scene.title.empty() ? scene.name : scene.title, ui.palette().text);
  ImGui::PopFont();
  if (!scene.marked_new) return;
  ui.same_line(8);
  // Centred on the heading's line.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (font->FontSize - Ui::pt(kBadgeHeight)) / 2);
  gui_pill_tag(ui, "NEWER", scene.badge.value_or(ui.palette().accent));
}

void doc_capture_draw_heading(const DocCaptureMode& mode, FrameContext& frame) {
  if (mode.index >= mode.scenes.size()) return;
  const DocCaptureScene& scene = mode.scenes[mode.index];
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, Ui::pt(kTopMargin)), ImGuiCond_Always,
                          ImVec2(0.5f, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(Ui::pt(10), Ui::pt(4)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, Ui::pt(8));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::Begin("##capture_heading", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PopStyleVar(3);
  // In front of the dialogs the scene opened.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  Ui ui(frame.input, frame.probe);
  doc_capture_scene_heading(ui, scene);
  ImGui::End();
}

}  // namespace quillon::gui
