#pragma once
// Toolkit labels for text that comes from a server or the user (file and folder names, site
// names, log lines). The toolkit reads "##" in a label as the start of a hidden id and "###"
// as an id of its own, so such text would be cut short or change a widget's identity. The
// texts made here are drawn exactly: a zero-width mark (a glyph every font of the window has)
// goes between neighbouring "#", so the toolkit finds no "##" in them.
#include <string>
#include <string_view>

namespace quillon::gui {

// U+200B, drawn with no width.
inline constexpr std::string_view kZeroWidthMark = "\xE2\x80\x8B";

// The text with the mark between neighbouring "#": for a label's shown part or a preview.
std::string gui_exact_text(std::string_view text);
// A label that shows the text exactly and has `id` as its id (within the current id scope);
// with no id, the text's own.
std::string gui_exact_label(std::string_view text, std::string_view id = {});

}  // namespace quillon::gui
