#pragma once
// Key presses of one frame, as the window hands them to the code that acts on them: the
// logical key (as the keyboard layout produces it) and the modifiers held. Key-down events and
// the repeats of a held key both count as presses.
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::gui {

enum class Key : std::uint8_t {
  A,
  B,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  O,
  P,
  Q,
  R,
  S,
  T,
  U,
  V,
  W,
  X,
  Y,
  Z,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Enter,
  Escape,
  Delete,
  // Moves in lists (the file lists read them through the toolkit).
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Backspace,
  Other,
};

struct KeyPress {
  Key key = Key::Other;
  bool ctrl = false;  // the toolkit's command modifier
  bool shift = false;
  bool alt = false;

  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

// The input of one frame that has not been taken by anything yet.
struct FrameInput {
  std::vector<KeyPress> presses;
  bool keyboard_focus_taken = false;  // a widget (a text field being edited) has the focus
  // Files dropped onto the window from the desktop in this frame, until a pane takes them.
  std::vector<std::string> dropped_files;

  // The number of presses of the key, whatever the modifiers.
  std::size_t count(Key key) const {
    std::size_t n = 0;
    for (const KeyPress& press : presses) n += press.key == key ? 1 : 0;
    return n;
  }
  // Takes every press of the key, so that nothing after the taker acts on it again.
  void take(Key key) {
    std::erase_if(presses, [key](const KeyPress& p) { return p.key == key; });
  }
};

}  // namespace quillon::gui
