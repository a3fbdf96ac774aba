#pragma once
// The prompt "Name clash" for a transfer whose target already exists: the incoming and the
// existing file side by side, seven ways to go on, and the boxes that make the answer the rule
// for later clashes (the queue's rule for this run and, unless limited to what is queued, the
// saved default of each direction). Also the "Conflict rules" window, which sets those rules
// ahead of time for the whole run or for a selection of queued transfers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "engine/events.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/state/parts_dialog.hpp"
#include "gui/transfers/file_exists_body.hpp"

namespace quillon::queue {
struct QueueManager;
}

namespace quillon::gui {

struct FileExistsPromptModel {
  FileCard incoming;
  FileCard existing;
  std::string new_name;  // for "Keep both"
  engine::FileExistsAction action = engine::FileExistsAction::Overwrite;
  bool download = false;
  bool can_resume = false;
  bool every_clash = false;     // "Use this answer for every clash"
  bool only_queued = false;     // "Only for what's already in the transfer list"
  bool only_direction = false;  // "Only for uploads" / "Only for downloads"
};

FileExistsPromptModel file_exists_prompt_model(const engine::FileExistsPrompt& prompt);
// The button's label for an action ("Continue" for a value outside 1 to 7).
std::string_view file_exists_prompt_button(engine::FileExistsAction action);
// Whether an action row can be chosen (resuming only when the engine can resume).
bool file_exists_action_enabled(const FileExistsPromptModel& model,
                                engine::FileExistsAction action);

// What answering does: the answer for the engine, and by direction (0 upload, 1 download) the
// queue's rule for this run and the saved option, each when it changes, or, when the answer is
// only for what is already in the transfer list, the action those queued files take.
struct FileExistsDecision {
  engine::FileExistsAnswer answer;
  std::array<std::optional<std::int32_t>, 2> rules;
  std::array<std::optional<std::int64_t>, 2> options;
  std::array<std::optional<std::uint32_t>, 2> queued;
};
// The first button (`cancel` false) or "Cancel" (skip, nothing stored).
FileExistsDecision file_exists_decide(const FileExistsPromptModel& model, bool cancel);
// Stores the rules, options and queued files' actions of a decision (the answer is sent by the
// window).
void file_exists_decision_store(const FileExistsDecision& decision, queue::QueueManager& queue,
                                core::Options& options);

enum class FileExistsEvent : std::uint8_t { None, Choose, Cancel };
FileExistsEvent file_exists_prompt_draw(Ui& ui, FileExistsPromptModel& model,
                                        const core::Options& options);

class FileExistsPromptWindow final : public PartsDialog<AppServices, SessionRegistry, Workspace> {
 public:
  FileExistsPromptWindow(PromptReplyRoute route, FileExistsPromptModel model)
      : answer_(route), model_(std::move(model)) {}
  std::string title() const override { return "Name clash"; }
  FileExistsPromptModel& model() { return model_; }

 private:
  bool draw(Ui& ui, AppServices& services, SessionRegistry& sessions,
            Workspace& workspace) override;
  void dismiss(AppServices& services, SessionRegistry& sessions, Workspace& workspace) override;

  PromptAnswerOnce answer_;
  FileExistsPromptModel model_;
};

// Pushes "Name clash" for a file-exists prompt; drops any other prompt.
void gui_open_file_exists_prompt(DialogStack& dialogs, const PromptReplyRoute& route,
                                 const engine::EnginePrompt& prompt);

// --- Conflict rules --------------------------------------------------------------------------

struct ConflictRulesModel {
  std::optional<std::vector<std::uint64_t>> selection;  // none: the rules until quitting
  std::int64_t download_action = 0;
  std::int64_t upload_action = 0;
  // The rules in force the window opened on: Apply changes only a direction the user changed.
  std::int64_t shown_download = 0;
  std::int64_t shown_upload = 0;
  // The stored defaults (Preferences › Conflicts), shown beside the run's rules, and whether
  // "Ask me" chosen for a direction becomes its stored default too.
  std::int64_t default_download = 0;
  std::int64_t default_upload = 0;
  bool ask_by_default = false;
};

// The window's starting actions: the rules in force (the run's rule where one is set, else the
// stored default; "Ask me" for a value outside 1 to 7), with the stored defaults beside them.
ConflictRulesModel conflict_rules_model(const queue::QueueManager& queue,
                                        std::optional<std::vector<std::uint64_t>> selection);
// Whether the window offers to make "Ask me" the stored default: a direction set to "Ask me"
// whose stored default decides by itself.
bool conflict_rules_offer_ask_default(const ConflictRulesModel& model);
// "Apply": the run's rules of the directions the user changed, and "Ask me" as the stored
// default where the user asked for that; or the selection's file items.
void conflict_rules_apply(const ConflictRulesModel& model, queue::QueueManager& queue,
                          core::Options& options);

class ConflictRulesDialog final : public PartsDialog<AppServices, Workspace> {
 public:
  explicit ConflictRulesDialog(ConflictRulesModel model) : model_(std::move(model)) {}
  std::string title() const override {
    return model_.selection ? "Conflict rule for selection" : "Conflict rules";
  }
  ConflictRulesModel& model() { return model_; }

 private:
  bool draw(Ui& ui, AppServices& services, Workspace& workspace) override;

  ConflictRulesModel model_;
};

void gui_open_file_exists_dialog(const queue::QueueManager& queue, DialogStack& dialogs,
                                 std::vector<std::uint64_t> items);

}  // namespace quillon::gui
