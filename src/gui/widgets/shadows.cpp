/*
 * Gives floating windows their shadows by splicing one extra mesh per window into the toolkit's
 * finished draw data. `add_to` matches draw lists to windows, lets `shadow_kind` choose a look
 * from the window's flags and has `paint_shadow` fill a reused mesh. The draw data then points at
 * arrays the `WindowShadows` object owns, so that object must outlive the drawing of the frame.
 */
#include "gui/widgets/shadows.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "gui/widgets/theme.hpp"

namespace quillon::gui {

namespace {

// Points along each rounded corner; enough that a 26-point corner shows no facets.
constexpr int kCornerSteps = 10;

enum class ShadowKind : std::uint8_t { None, Window, Popup };

// The order of the tests matters: a modal dialog also carries the toolkit's popup flag, so it is
// tested first to get the larger shadow, and a popup that is also a child or fixed in place still
// casts one.
ShadowKind shadow_kind(const ImGuiWindow& window) {
  const ImGuiWindowFlags flags = window.Flags;
  if ((flags & ImGuiWindowFlags_Modal) != 0) return ShadowKind::Window;
  if ((flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) != 0) return ShadowKind::Popup;
  // The panels of the main window are fixed in place and cast none; child areas lie inside
  // a window that already has one.
  if ((flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_NoMove |
                ImGuiWindowFlags_NoBackground)) != 0) {
    return ShadowKind::None;
  }
  return ShadowKind::Window;
}

// The shadow of a rectangle (toolkit units) with its corner radius, into an empty list: a
// solid rounded core and a ring around it that fades from the shadow's alpha to none.
void paint_shadow(ImDrawList& list, ImVec2 min, ImVec2 max, float rounding, const ShadowLook& look,
                  float zoom) {
  min.x += look.offset.x * zoom - look.spread * zoom;
  min.y += look.offset.y * zoom - look.spread * zoom;
  max.x += look.offset.x * zoom + look.spread * zoom;
  max.y += look.offset.y * zoom + look.spread * zoom;
  rounding += look.spread * zoom;
  const float smallest = std::min(max.x - min.x, max.y - min.y);
  if (smallest <= 0) return;
  // A blur wider than the rectangle would turn the core inside out.
  const float half = std::clamp(look.blur * zoom, 0.0f, smallest - 0.1f) / 2;
  // The corners' centres are shared by the core and the ring, so their edges stay parallel.
  const float radius = std::clamp(rounding, half, smallest / 2);
  // `radius` is at least `half`, so `inner` does not turn negative. A 400 by 300 window with
  // rounding 10 and blur 32 at zoom 1 has half 16, which lifts the radius to 16: inner is 0, outer
  // 32.
  const float inner = radius - half;
  const float outer = radius + half;
  const ImVec2 centres[4] = {{max.x - radius, max.y - radius},
                             {min.x + radius, max.y - radius},
                             {min.x + radius, min.y + radius},
                             {max.x - radius, min.y + radius}};
  constexpr int kPoints = 4 * (kCornerSteps + 1);
  const ImU32 solid = IM_COL32(0, 0, 0, look.alpha);
  const ImU32 clear = IM_COL32(0, 0, 0, 0);
  const ImVec2 uv = list._Data->TexUvWhitePixel;
  // The reservation must match the writes below exactly: 44 outline points make 88 vertices, and
  // 42 core triangles with 44 ring quads make 390 indices.
  list.PrimReserve((kPoints - 2) * 3 + kPoints * 6, kPoints * 2);
  const auto base = static_cast<ImDrawIdx>(list._VtxCurrentIdx);
  for (int corner = 0; corner < 4; ++corner) {
    for (int step = 0; step <= kCornerSteps; ++step) {
      // Angles run clockwise on screen because y points down: corner 1, step 5 is 135 degrees,
      // towards the bottom left. Both ends of a quarter turn are written, so joining neighbouring
      // corners forms the straight sides.
      const float angle = (static_cast<float>(corner) + static_cast<float>(step) / kCornerSteps) *
                          static_cast<float>(M_PI) / 2;
      const ImVec2 dir(std::cos(angle), std::sin(angle));
      const ImVec2 c = centres[corner];
      list.PrimWriteVtx(ImVec2(c.x + dir.x * inner, c.y + dir.y * inner), uv, solid);
      list.PrimWriteVtx(ImVec2(c.x + dir.x * outer, c.y + dir.y * outer), uv, clear);
    }
  }
  // Vertices lie in pairs, inner (ring 0) then outer (ring 1); the modulo joins the last point to
  // the first.
  const auto at = [base](int point, int ring) {
    return static_cast<ImDrawIdx>(base + ((point % kPoints) * 2) + ring);
  };
  for (int i = 1; i + 1 < kPoints; ++i) {
    list.PrimWriteIdx(at(0, 0));
    list.PrimWriteIdx(at(i, 0));
    list.PrimWriteIdx(at(i + 1, 0));
  }
  for (int i = 0; i < kPoints; ++i) {
    list.PrimWriteIdx(at(i, 0));
    list.PrimWriteIdx(at(i, 1));
    list.PrimWriteIdx(at(i + 1, 1));
    list.PrimWriteIdx(at(i, 0));
    list.PrimWriteIdx(at(i + 1, 1));
    list.PrimWriteIdx(at(i + 1, 0));
  }
}

}  // namespace

ShadowLook window_shadow_look(bool dark) {
  return ShadowLook{{0, 10}, 32, 0, static_cast<std::uint8_t>(dark ? 140 : 38)};
}

ShadowLook popup_shadow_look(bool dark) {
  return ShadowLook{{0, 4}, 14, 0, static_cast<std::uint8_t>(dark ? 110 : 30)};
}

WindowShadows::WindowShadows() = default;
WindowShadows::~WindowShadows() = default;

void WindowShadows::add_to(ImDrawData& data) {
  if (!data.Valid || data.CmdListsCount == 0) return;
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  std::unordered_map<const ImDrawList*, const ImGuiWindow*> owners;
  for (const ImGuiWindow* window : g.Windows) {
    if (window->Active && !window->Hidden) owners.emplace(window->DrawList, window);
  }
  const bool dark = ui_dark_mode();
  const float zoom = ui_zoom();
  const ImVec2 clip_min = data.DisplayPos;
  const ImVec2 clip_max(data.DisplayPos.x + data.DisplaySize.x,
                        data.DisplayPos.y + data.DisplaySize.y);
  // `data` must still point at the toolkit's own array here, since `lists_` is emptied and
  // refilled while `data.CmdLists` is being read.
  lists_.clear();
  std::size_t used = 0;
  for (int i = 0; i < data.CmdListsCount; ++i) {
    ImDrawList* list = data.CmdLists[i];
    const auto owner = owners.find(list);
    const ShadowKind kind = owner != owners.end() ? shadow_kind(*owner->second) : ShadowKind::None;
    if (kind != ShadowKind::None) {
      if (used == meshes_.size()) {
        meshes_.push_back(std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData()));
      }
      ImDrawList& mesh = *meshes_[used++];
      mesh._ResetForNewFrame();
      // Clipped to the whole display, not to the window, because the shadow reaches past the
      // window's edges.
      mesh.PushClipRect(clip_min, clip_max);
      mesh.PushTextureID(g.IO.Fonts->TexID);
      const ImGuiWindow& window = *owner->second;
      paint_shadow(
          mesh, window.Pos, ImVec2(window.Pos.x + window.Size.x, window.Pos.y + window.Size.y),
          window.WindowRounding,
          kind == ShadowKind::Window ? window_shadow_look(dark) : popup_shadow_look(dark), zoom);
      // When the rectangle had no area nothing was painted; this drops the empty command, and the
      // mesh is then left out.
      mesh._PopUnusedDrawCmd();
      if (!mesh.CmdBuffer.empty()) {
        lists_.push_back(&mesh);
        // Renderers may size their buffers from these totals, so they have to include the added
        // mesh.
        data.TotalVtxCount += mesh.VtxBuffer.Size;
        data.TotalIdxCount += mesh.IdxBuffer.Size;
      }
    }
    lists_.push_back(list);
  }
  data.CmdLists = lists_.data();
  data.CmdListsCount = static_cast<int>(lists_.size());
}

}  // namespace quillon::gui
