#pragma once
// Points and rectangles of the window in toolkit units (points times the zoom factor), kept
// free of the toolkit's headers so that models and tests can use them.
namespace quillon::gui {

struct Vec2 {
  float x = 0;
  float y = 0;

  friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct Rect {
  Vec2 min;
  Vec2 max;

  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  Vec2 center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
  bool contains(Vec2 p) const { return p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y; }

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace quillon::gui
