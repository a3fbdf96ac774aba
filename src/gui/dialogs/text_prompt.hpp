#pragma once
// The one-field dialog many parts of the window share to ask for a name: a prompt line, a
// text field, an optional error line and "OK" / "Cancel". The caller gives the action to run
// with the typed text and may attach a validator that refuses a text with a reason.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

using TextPromptAction = PartsCallback<std::string>;
using TextPromptValidator = std::function<std::optional<std::string>(const std::string&)>;

// The prompt's model: plain data.
struct TextPromptModel {
  std::string title;
  std::string prompt;
  std::string input;
  std::optional<std::string> error;  // the validator's last refusal
  bool focused = false;              // the field has been given the keyboard focus
};

// What the user did in one frame.
enum class TextPromptEvent : std::uint8_t { None, Ok, Cancel };
enum class TextPromptOutcome : std::uint8_t { Open, Cancelled, Accepted };

// The pure update: Cancel ends it; OK ends it unless the validator refuses the input, whose
// reason is then kept as the error.
TextPromptOutcome text_prompt_update(TextPromptModel& model, TextPromptEvent event,
                                     const TextPromptValidator& validator);
// Draws the prompt line, the field (focused on the first frame), the error and the buttons;
// Enter in the field counts as OK.
TextPromptEvent text_prompt_draw(Ui& ui, TextPromptModel& model);

class TextPrompt final : public AnswerDialog<std::string> {
 public:
  TextPrompt(std::string title, std::string prompt, std::string initial, TextPromptAction action)
      : AnswerDialog(std::move(action)),
        model_{std::move(title), std::move(prompt), std::move(initial), std::nullopt, false} {}

  std::string title() const override { return model_.title; }

  void set_validator(TextPromptValidator validator) { validator_ = std::move(validator); }
  const TextPromptValidator& validator() const { return validator_; }
  TextPromptModel& model() { return model_; }

 private:
  // Draws and updates; on acceptance the input is moved out as the answer.
  bool draw(Ui& ui, std::optional<std::string>& given) override;

  TextPromptModel model_;
  TextPromptValidator validator_;
};

std::unique_ptr<TextPrompt> text_prompt_new(std::string title, std::string prompt,
                                            std::string initial, TextPromptAction action);

}  // namespace quillon::gui
