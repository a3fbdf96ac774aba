#pragma once
// Answers the name prompt on top of a dialog stack as a user would: the text typed, "OK"
// clicked.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gui/dialogs/text_prompt.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/state/app_state.hpp"

namespace quillon::gui::testing {

// The prompt's error when it refused the text (it stays open); none when it closed (it is
// then taken off the stack).
inline std::optional<std::string> answer_top_prompt(AppState& app, HeadlessFrames& window,
                                                    const std::string& text) {
  auto* prompt =
      app.dialogs.empty() ? nullptr : dynamic_cast<TextPrompt*>(app.dialogs.back().get());
  EXPECT_NE(prompt, nullptr);
  if (prompt == nullptr) return "no prompt";
  prompt->model().input = text;
  bool closed = false;
  const auto scene = ui_scene([&](Ui& ui) { closed = prompt->show(ui, app) || closed; });
  EXPECT_TRUE(window.click("OK", scene));
  if (!closed) return prompt->model().error;
  app.dialogs.pop_back();
  return std::nullopt;
}

}  // namespace quillon::gui::testing
