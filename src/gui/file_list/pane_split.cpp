/*
 * Splits the available area into two child areas with a draggable divider between them. Each call
 * turns the stored share into a size, draws the first part, then the divider, then the second
 * part, and only at the end writes the share a drag has given. The caller owns that share, and
 * both parts of a frame are laid out with the value it held on entry.
 */
#include "gui/file_list/pane_split.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"

namespace quillon::gui {

namespace {

constexpr float kMinPart = 40;
constexpr float kDivider = 6;

}  // namespace

float pane_split_first_size(float share, float total) {
  // The outer max wins when the total is too small for both limits: share 0.5 of 60 gives min(30,
  // 20) = 20, then 40.
  return std::max(kMinPart, std::min(share * total, total - kMinPart));
}

float pane_split_share_after_drag(float share, float first, float total, float moved) {
  // Without movement the stored share is kept; recomputing it would write back a size that was
  // floored or held at 40, for example while the window is small.
  if (moved == 0 || total <= 0) return share;
  return std::clamp((first + moved) / total, 0.1f, 0.9f);
}

void pane_split(Ui& ui, const char* id, bool side_by_side, float& share,
                const std::function<void()>& first, const std::function<void()>& second) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float total = side_by_side ? avail.x : avail.y;
  const float first_size = std::floor(pane_split_first_size(share, total));
  const float handle = Ui::pt(kDivider);
  // A size of 0 would make ImGui fill the remaining space, so the second part keeps at least 1.
  const float rest = std::max(1.0f, total - first_size - handle);
  const ImVec2 first_box = side_by_side ? ImVec2(first_size, avail.y) : ImVec2(avail.x, first_size);
  const ImVec2 second_box = side_by_side ? ImVec2(rest, avail.y) : ImVec2(avail.x, rest);
  const std::string first_id = std::string(id) + "_first";
  const std::string second_id = std::string(id) + "_second";
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  if (ImGui::BeginChild(first_id.c_str(), first_box, false)) first();
  ImGui::EndChild();
  const ImVec2 at = side_by_side ? ImVec2(origin.x + first_size, origin.y)
                                 : ImVec2(origin.x, origin.y + first_size);
  ImGui::SetCursorScreenPos(at);
  const ImVec2 strip = side_by_side ? ImVec2(handle, avail.y) : ImVec2(avail.x, handle);
  ImGui::InvisibleButton(id, strip);
  ui.record_last(id, WidgetRole::Other);
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
  const ThemePalette& palette = ui.palette();
  const Color line = hot ? palette.accent : palette.border;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (side_by_side) {
    const float x = std::floor(at.x + handle / 2);
    painter->AddLine(ImVec2(x, at.y), ImVec2(x, at.y + avail.y), im_color(line), 1);
  } else {
    const float y = std::floor(at.y + handle / 2);
    painter->AddLine(ImVec2(at.x, y), ImVec2(at.x + avail.x, y), im_color(line), 1);
  }
  if (hot)
    ImGui::SetMouseCursor(side_by_side ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
  float moved = 0;
  // This must come before the second child, because IsItemActive asks about the last item, here
  // the invisible button.
  if (ImGui::IsItemActive() && ui.enabled()) {
    const ImVec2 delta = ImGui::GetIO().MouseDelta;
    moved = side_by_side ? delta.x : delta.y;
  }
  ImGui::SetCursorScreenPos(side_by_side ? ImVec2(at.x + handle, at.y)
                                         : ImVec2(at.x, at.y + handle));
  if (ImGui::BeginChild(second_id.c_str(), second_box, false)) second();
  ImGui::EndChild();
  share = pane_split_share_after_drag(share, first_size, total, moved);
}

}  // namespace quillon::gui
