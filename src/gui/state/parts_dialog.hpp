#pragma once
// A dialog that is drawn with only the parts of the window state it reads
// (gui/state/window_parts.hpp): the frame hands it the whole state as to every dialog, and the
// state goes no further than here.
#include <optional>
#include <utility>

#include "gui/state/dialog.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

template <class... Parts>
class PartsDialog : public AppDialog {
 public:
  bool show(Ui& ui, AppState& state) final {
    const bool done = draw(ui, window_part<Parts>(state)...);
    run_then(state);
    return done;
  }
  void on_close(AppState& state) final {
    dismiss(window_part<Parts>(state)...);
    run_then(state);
  }

 protected:
  // As AppDialog::show and AppDialog::on_close, with the parts.
  virtual bool draw(Ui& ui, Parts&... parts) = 0;
  virtual void dismiss(Parts&... parts) { ((void)parts, ...); }
  // What the user's answer leaves for the window beyond these parts (connecting a site, say),
  // built with with_parts: it runs once this frame's drawing of the dialog is done.
  void then(PartsCallback<> action) { then_ = std::move(action); }

 private:
  void run_then(AppState& state) {
    PartsCallback<> action = std::move(then_);
    then_ = nullptr;
    if (action) action(state);
  }

  PartsCallback<> then_;
};

// A dialog whose only effect on the window is its answer (a message box, a name prompt, the
// file picker): it is drawn without the state, and the answer goes to a callback that reads
// the parts it names (with_parts), at most once.
template <class Answer>
class AnswerDialog : public AppDialog {
 public:
  explicit AnswerDialog(PartsCallback<Answer> reply) : reply_(std::move(reply)) {}

  bool show(Ui& ui, AppState& state) final {
    std::optional<Answer> given;
    const bool done = draw(ui, given);
    if (given) answer(state, std::move(*given));
    return done;
  }
  void on_close(AppState& state) final {
    if (std::optional<Answer> given = dismissed()) answer(state, std::move(*given));
  }

  bool has_reply() const { return static_cast<bool>(reply_); }
  // Gives the answer: the callback (if still held) is taken out of the dialog, then called.
  void answer(AppState& state, Answer given) {
    PartsCallback<Answer> callback = std::move(reply_);
    reply_ = nullptr;
    if (callback) callback(state, std::move(given));
  }

 protected:
  // Draws this frame; true when the dialog has finished. `given` is set when the user answered.
  virtual bool draw(Ui& ui, std::optional<Answer>& given) = 0;
  // The answer when the user dismisses the dialog instead; none gives no answer.
  virtual std::optional<Answer> dismissed() { return std::nullopt; }

 private:
  PartsCallback<Answer> reply_;
};

}  // namespace quillon::gui
