#pragma once
// What a dialog draws into during one frame. Until the window exists this is the headless
// stand-in: it carries the frame's key presses, whether the area takes input, and the button a
// driver (a test or the headless loop) clicks in this frame. The window replaces it with the
// toolkit's drawing context.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/input.hpp"

namespace quillon::gui {

class Ui {
 public:
  explicit Ui(FrameInput& input, bool enabled = true) : input_(&input), enabled_(enabled) {}

  FrameInput& input() { return *input_; }
  // False for every dialog but the topmost: it is drawn but takes no input.
  bool enabled() const { return enabled_; }
  Ui with_enabled(bool enabled) const {
    Ui copy = *this;
    copy.enabled_ = enabled;
    return copy;
  }

  // A row of buttons; the index of the one clicked in this frame, if any.
  std::optional<std::size_t> button_row(std::span<const std::string_view> labels) {
    if (!enabled_ || !click_) return std::nullopt;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] == *click_) {
        click_.reset();
        return i;
      }
    }
    return std::nullopt;
  }

  // Headless driving: the label of the button to click in this frame.
  void click(std::string label) { click_ = std::move(label); }

 private:
  FrameInput* input_;
  bool enabled_;
  std::optional<std::string> click_;
};

}  // namespace quillon::gui
