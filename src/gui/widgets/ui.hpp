#pragma once
// The widget layer every screen draws through. A `Ui` is handed to each view and dialog for
// one frame: it carries the frame's key presses, whether the area takes input (only the
// topmost dialog does), and the probe that records each widget in tests. Its widgets draw at
// once with the theme's colours and return what the caller needs (a click, a change). Sizes
// are given in points and scaled by the zoom. A widget this layer lacks can be drawn with the
// toolkit directly and reported with `record_last` so that tests still see it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/widgets/geometry.hpp"
#include "gui/widgets/input.hpp"
#include "gui/widgets/theme.hpp"
#include "gui/widgets/widget_probe.hpp"

namespace quillon::gui {

enum class IconKind : std::uint8_t;

class Ui {
 public:
  explicit Ui(FrameInput& input, WidgetProbe* probe = nullptr, bool enabled = true)
      : input_(&input), probe_(probe), enabled_(enabled) {}

  FrameInput& input() { return *input_; }
  WidgetProbe* probe() const { return probe_; }
  // False for every dialog but the topmost: it is drawn but takes no input.
  bool enabled() const { return enabled_; }
  Ui with_enabled(bool enabled) const {
    Ui copy = *this;
    copy.enabled_ = enabled;
    return copy;
  }
  // Presses of the key in this frame, counted only while the area takes input.
  std::size_t presses(Key key) const { return enabled_ ? input_->count(key) : 0; }

  const ThemePalette& palette() const { return ui_themed_palette(); }
  // Points to toolkit units.
  static float pt(float points) { return points * ui_zoom(); }

  // A secondary button (corner radius 5, at least 76 by 26 points); true when clicked.
  bool button(std::string_view label);
  // The accent-filled default button; true when clicked.
  bool primary_button(std::string_view label);
  // The width and height `button` (or `primary_button`, whose font is the strong one) gives
  // the label.
  static float button_width(std::string_view label, bool primary);
  static float button_height(std::string_view label, bool primary);
  // A row of buttons laid out from the right end of the available width, `labels[0]` at the
  // right end; `primary` is drawn as the primary button. The index clicked in this frame.
  std::optional<std::size_t> button_row_right(std::span<const std::string_view> labels,
                                              std::size_t primary);
  // Text in the default colour; wrapped at `wrap_width` points when given.
  void text(std::string_view text, std::optional<float> wrap_width = std::nullopt);
  void text_colored(std::string_view text, Color color);
  // A single-line text field across the available width; true when the text changed.
  // `focus` gives it the keyboard focus in this frame. `submitted` is set when the field lost
  // the focus with Enter in this frame.
  bool text_field(std::string_view id, std::string& value, bool focus, bool* submitted);
  // An icon in a square of `side` points at the cursor.
  void icon(IconKind kind, float side, Color color);
  void space(float points);
  void same_line(float spacing_points = -1);

  // Asks for the next frame within the time (the earliest request of a frame wins), so that
  // something drawn with a deadline (a light going out, a measured layout) shows on time
  // without input.
  void request_repaint(std::chrono::milliseconds within) const {
    if (repaint_ != nullptr && within < *repaint_) *repaint_ = within;
  }
  // Where the requests of this frame go (the frame's own deadline).
  void set_repaint_target(std::chrono::milliseconds* target) { repaint_ = target; }

  // Records the toolkit's last item under the label and role; `enabled` false records a
  // widget drawn greyed.
  void record_last(std::string_view label, WidgetRole role, bool selected = false,
                   bool enabled = true) const;
  // Records a rectangle the caller drew itself.
  void record(std::string_view label, WidgetRole role, Rect rect, bool selected = false) const;

 private:
  FrameInput* input_;
  WidgetProbe* probe_;
  bool enabled_;
  std::chrono::milliseconds* repaint_ = nullptr;
};

}  // namespace quillon::gui
