#include "gui/widgets/text_edit_scrub.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>

namespace quillon::gui {

namespace {

template <typename T>
void zero_from(ImVector<T>& buffer, int from) {
  from = std::clamp(from, 0, buffer.Capacity);
  if (buffer.Data != nullptr && from < buffer.Capacity) {
    // volatile: the erasing of a buffer that is read no more must not be optimised away.
    volatile T* data = buffer.Data;
    for (int i = from; i < buffer.Capacity; ++i) data[i] = T{};
  }
}

void zero_bytes(void* data, std::size_t size) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

int text_length(const ImVector<char>& text) {
  if (text.Data == nullptr) return 0;
  const void* end = std::memchr(text.Data, 0, static_cast<std::size_t>(text.Size));
  return end == nullptr ? text.Size : static_cast<int>(static_cast<const char*>(end) - text.Data);
}

}  // namespace

void gui_scrub_text_edit_state() {
  ImGuiContext* context = ImGui::GetCurrentContext();
  if (context == nullptr) return;
  ImGuiInputTextState& state = context->InputTextState;
  const bool editing = state.ID != 0 && context->ActiveId == state.ID;
  if (!editing && state.ID != 0) {
    // Left or closed: nothing of the field's text stays (this toolkit does not keep a field's
    // flags with its state, so a password field cannot be told apart here), and the state is
    // made afresh when a field is next activated.
    zero_from(state.TextW, 0);
    zero_from(state.TextA, 0);
    zero_from(state.InitialTextA, 0);
    zero_bytes(&state.Stb, sizeof(state.Stb));
    state.CurLenW = state.CurLenA = 0;
    state.TextAIsValid = false;
    state.Flags = 0;
    state.ID = 0;
    return;
  }
  // Whatever lies past the text in use: an earlier field's longer text stays there when the
  // buffers are reused.
  zero_from(state.TextW, state.CurLenW + 1);
  zero_from(state.TextA, state.TextAIsValid ? state.CurLenA + 1 : 0);
  zero_from(state.InitialTextA, text_length(state.InitialTextA) + 1);
  // Undo characters are kept from the start, redo characters from the end: the gap between
  // holds only what an earlier field or a dropped undo left.
  ImStb::StbUndoState& undo = state.Stb.undostate;
  const int low = std::clamp(undo.undo_char_point, 0, STB_TEXTEDIT_UNDOCHARCOUNT);
  const int high = std::clamp(undo.redo_char_point, low, STB_TEXTEDIT_UNDOCHARCOUNT);
  zero_bytes(undo.undo_char + low, static_cast<std::size_t>(high - low) * sizeof(ImWchar));
}

}  // namespace quillon::gui
