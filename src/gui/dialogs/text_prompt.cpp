#include "gui/dialogs/text_prompt.hpp"

#include <imgui.h>

#include <array>

#include "gui/widgets/ui.hpp"

namespace quillon::gui {

std::unique_ptr<TextPrompt> text_prompt_new(std::string title, std::string prompt,
                                            std::string initial, TextPromptAction action) {
  return std::make_unique<TextPrompt>(std::move(title), std::move(prompt), std::move(initial),
                                      std::move(action));
}

TextPromptOutcome text_prompt_update(TextPromptModel& model, TextPromptEvent event,
                                     const TextPromptValidator& validator) {
  switch (event) {
    case TextPromptEvent::None:
      return TextPromptOutcome::Open;
    case TextPromptEvent::Cancel:
      return TextPromptOutcome::Cancelled;
    case TextPromptEvent::Ok:
      break;
  }
  if (validator) {
    if (auto refusal = validator(model.input)) {
      model.error = std::move(refusal);
      return TextPromptOutcome::Open;
    }
  }
  return TextPromptOutcome::Accepted;
}

TextPromptEvent text_prompt_draw(Ui& ui, TextPromptModel& model) {
  const ThemePalette& p = ui.palette();
  ImGui::Dummy(ImVec2(Ui::pt(360), 0));
  ui.text_colored(model.prompt, p.text_muted);
  const bool focus = !model.focused && ui.enabled();
  bool submitted = false;
  ui.text_field("input", model.input, focus, &submitted);
  if (focus) model.focused = true;
  if (model.error) ui.text_colored(*model.error, p.danger);
  ui.space(12);
  constexpr std::array<std::string_view, 2> kRow = {"Cancel", "OK"};
  const auto clicked = ui.button_row_right(kRow, 1);
  if (clicked == 0) return TextPromptEvent::Cancel;
  if (clicked == 1 || submitted) return TextPromptEvent::Ok;
  return TextPromptEvent::None;
}

bool TextPrompt::draw(Ui& ui, std::optional<std::string>& given) {
  switch (text_prompt_update(model_, text_prompt_draw(ui, model_), validator_)) {
    case TextPromptOutcome::Open:
      return false;
    case TextPromptOutcome::Cancelled:
      return true;
    case TextPromptOutcome::Accepted:
      break;
  }
  given = std::move(model_.input);
  model_.input.clear();
  return true;
}

}  // namespace quillon::gui
