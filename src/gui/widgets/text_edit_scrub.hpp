#pragma once
// The toolkit keeps its own copies of the text field being edited (the edit buffers, the text
// at activation and the undo characters) and keeps them after the field is left. Typed
// passwords must not live on there.

namespace quillon::gui {

// Run once a frame after every window was drawn: a field's copies (a password field's among
// them) are erased as soon as it is no longer being edited (it lost the focus or its window
// closed), and what lies unused in the buffers of the field being edited (an earlier field's
// text, undone characters) is erased always.
void gui_scrub_text_edit_state();

}  // namespace quillon::gui
