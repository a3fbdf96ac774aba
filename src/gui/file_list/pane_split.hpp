#pragma once
// The split between a pane's folder tree and its file list: the first part, a divider that
// can be dragged, then the second part, side by side or one above the other.
#include <functional>

namespace quillon::gui {

class Ui;

// The first part's size in a total: the share of it, at least 40 and at most the total minus
// 40 (but never below 40).
float pane_split_first_size(float share, float total);
// The share after a drag of `moved` along a total whose first part is `first`: clamped to
// 0.1 .. 0.9; the share unchanged when nothing moved.
float pane_split_share_after_drag(float share, float first, float total, float moved);

// Lays out the available area: `first` (in a child area of its own), the divider, `second`.
// A drag of the divider changes `share`, shown from the next frame. `id` names the divider.
void pane_split(Ui& ui, const char* id, bool side_by_side, float& share,
                const std::function<void()>& first, const std::function<void()>& second);

}  // namespace quillon::gui
