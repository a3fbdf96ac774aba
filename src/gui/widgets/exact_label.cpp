#include "gui/widgets/exact_label.hpp"

namespace quillon::gui {

std::string gui_exact_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '#' && i + 1 < text.size() && text[i + 1] == '#') out += kZeroWidthMark;
  }
  return out;
}

std::string gui_exact_label(std::string_view text, std::string_view id) {
  // A "#" at either side of the "###" would make it part of a longer run.
  const auto apart = [](std::string part) {
    if (!part.empty() && part.back() == '#') part += kZeroWidthMark;
    return part;
  };
  std::string shown = apart(gui_exact_text(text));
  std::string key = gui_exact_text(id.empty() ? text : id);
  if (!key.empty() && key.front() == '#') key.insert(0, kZeroWidthMark);
  return shown + "###" + key;
}

}  // namespace quillon::gui
