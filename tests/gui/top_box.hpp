#pragma once
// The message box on top of an application's dialog stack, and answering it as its button
// would.
#include <gtest/gtest.h>

#include "gui/dialogs/message_box.hpp"
#include "gui/state/app_state.hpp"

namespace quillon::gui::testing {

// The message box on top of the dialog stack, or null when the top is something else.
inline MessageBox* top_message_box(AppState& state) {
  return state.dialogs.empty() ? nullptr : dynamic_cast<MessageBox*>(state.dialogs.back().get());
}

// Takes the top message box off the stack and answers it.
inline void answer_top_box(AppState& state, MessageBoxReply reply) {
  MessageBox* box = top_message_box(state);
  ASSERT_NE(box, nullptr);
  AppDialogPtr keep = std::move(state.dialogs.back());
  state.dialogs.pop_back();
  box->answer(state, reply);
}

}  // namespace quillon::gui::testing
