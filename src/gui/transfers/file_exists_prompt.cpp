/*
 * Asks what to do when a transfer's destination file already exists, and edits the standing rules
 * that settle such clashes without a question. The engine's prompt becomes a model, drawing edits
 * that model frame by frame, and a pressed button turns it into a decision, a plain value that
 * touches nothing by itself. Storing the decision writes to the queue and the options, after which
 * the window sends the answer to the session. The rules window takes a similar path: a model read
 * from the queue, edited while drawn, written back on Apply. Until then edits live only in the
 * model, so abandoning either window changes no rule.
 */
#include "gui/transfers/file_exists_prompt.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <array>
#include <filesystem>

#include "core/server_path.hpp"
#include "engine/time_order.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/state/app_state.hpp"
#include "gui/transfers/transfer_form.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"
#include "queue/manager.hpp"

namespace quillon::gui {

namespace {

using engine::FileExistsAction;

// Content width before Ui::pt scales it. Two cards of 220 take 440 of it, and text indented by 20
// wraps at kColumn - 20 so that it ends at the same right edge.
constexpr float kColumn = 460;

struct ActionText {
  FileExistsAction action;
  std::string_view label;
  std::string_view description;
};
// The order here is the order of the rows on screen. A label serves twice, as the row's title and
// as the text of the confirming button, so rewording one changes both.
constexpr std::array<ActionText, 7> kActions = {{
    {FileExistsAction::Overwrite, "Replace", "Write over the existing file"},
    {FileExistsAction::OverwriteIfNewer, "Replace if newer",
     "Only when the incoming file is more recent"},
    {FileExistsAction::OverwriteIfSizeDiffers, "Replace if size differs",
     "Only when the two sizes don't match"},
    {FileExistsAction::OverwriteIfSizeDiffersOrNewer, "Replace if newer or different",
     "Either of the two above"},
    {FileExistsAction::Resume, "Continue", "Append the missing part to the existing file"},
    {FileExistsAction::Rename, "Keep both", "Save the incoming file under another name"},
    {FileExistsAction::Skip, "Skip", "Leave the existing file alone"},
}};

// A missing time stays missing, so the card shows none instead of the clock's epoch.
std::optional<std::chrono::system_clock::time_point> clock_time(
    const std::optional<core::FileTime>& time) {
  if (!time) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*time);
}

// The name after the last "/" or "\".
std::string last_component(const std::string& path) {
  // Both separators count because the path may be a local one or a server one: "a/b\c.txt" gives
  // "c.txt". A path without either is returned whole, and one that ends in a separator gives an
  // empty name.
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// Builds the two cards by place (local, remote) first, as the time comparison needs them that way,
// and only then assigns them to the roles incoming and existing by the transfer's direction.
FileExistsPromptModel file_exists_prompt_model(const engine::FileExistsPrompt& prompt) {
  FileCard local{"", false, prompt.local_path, prompt.local_size, clock_time(prompt.local_time),
                 220};
  FileCard remote{"",
                  false,
                  core::server_path_format_file(prompt.remote_dir, prompt.remote_name),
                  prompt.remote_size,
                  clock_time(prompt.remote_time),
                  220};
  // The card marked newer is the one the rule "Replace if newer" takes for it.
  const engine::KnownTime local_time{prompt.local_time, engine::kTimePrecisionSecond};
  // The remote time carries the precision the prompt states for it, while the local one counts as
  // exact to the second. When the comparison comes out undecided, neither card is marked newer.
  const engine::KnownTime remote_time{prompt.remote_time, prompt.remote_time_precision};
  switch (engine::time_order(local_time, remote_time)) {
    case engine::TimeOrder::Later:
      local.newer = true;
      break;
    case engine::TimeOrder::Earlier:
      remote.newer = true;
      break;
    case engine::TimeOrder::Undecided:
      break;
  }
  FileExistsPromptModel model;
  model.download = prompt.download;
  model.can_resume = prompt.can_resume;
  // A partial copy of the incoming file (what an interrupted transfer of it left, in either
  // direction) is continued by default, as replacing it would throw away what already came.
  // Any other file of that name, however short, is not taken for one: appending to it would
  // spoil it.
  const auto& existing = prompt.download ? prompt.local_size : prompt.remote_size;
  const auto& incoming = prompt.download ? prompt.remote_size : prompt.local_size;
  // With 400 bytes existing and 1000 incoming this is true; with 1000 of 1000, or an empty file,
  // it is false. An unknown incoming size still counts as longer, but an unknown existing size
  // rules resuming out as the default.
  const bool shorter = existing && *existing > 0 && (!incoming || *existing < *incoming);
  if (prompt.partial_copy && prompt.can_resume && shorter) {
    model.action = FileExistsAction::Resume;
  }
  if (prompt.download) {
    remote.caption = "Incoming from server";
    local.caption = "On this computer";
    model.incoming = std::move(remote);
    model.existing = std::move(local);
    // Taken from the prompt, since the local card has been moved from by now and its name can't be
    // relied on. The card shows the full path, while the proposed name is only the last part.
    model.new_name = std::filesystem::path(prompt.local_path).filename().string();
  } else {
    local.caption = "Incoming from this computer";
    remote.caption = "On the server";
    model.incoming = std::move(local);
    model.existing = std::move(remote);
    model.new_name = prompt.remote_name;
  }
  // "Keep both" proposes a name not taken yet, the one a rename without a name would take.
  if (!prompt.free_name.empty()) model.new_name = prompt.free_name;
  return model;
}

// The returned view points at string literals, so it stays valid after the call.
std::string_view file_exists_prompt_button(FileExistsAction action) {
  for (const ActionText& text : kActions) {
    if (text.action == action) return text.label;
  }
  return "Continue";
}

bool file_exists_action_enabled(const FileExistsPromptModel& model, FileExistsAction action) {
  return action != FileExistsAction::Resume || model.can_resume;
}

// Works from the model alone and has no side effects. Rules, options and queued actions stay unset
// unless the user asked for the answer to cover every clash.
FileExistsDecision file_exists_decide(const FileExistsPromptModel& model, bool cancel) {
  FileExistsDecision decision;
  // Skips this one file whatever boxes are ticked, and leaves the rest of the decision empty, so
  // storing it writes nothing.
  if (cancel) {
    decision.answer = engine::FileExistsAnswer{std::nullopt, FileExistsAction::Skip};
    return decision;
  }
  const FileExistsAction action = model.action;
  const bool rename = action == FileExistsAction::Rename;
  // The name goes along only for Rename; text left in the field after switching to another action
  // is not sent.
  decision.answer = engine::FileExistsAnswer{
      rename ? std::optional<std::string>(model.new_name) : std::nullopt, action};
  // A new name is needed for each file, so "Keep both" never becomes a rule.
  if (!model.every_clash || rename) return decision;
  const auto value = static_cast<std::int32_t>(action);
  // Index 0 is upload and 1 is download, so 1 - own is the other direction.
  const std::size_t own = model.download ? 1 : 0;
  // The transfer's own direction has to come first, because the loop breaks at the other one when
  // the answer is limited to one direction. For a download the order is 1, 0; running 0, 1 would
  // break before reaching the download's slot.
  for (std::size_t direction : {own, 1 - own}) {
    if (direction != own && model.only_direction) break;
    // Only for what is queued now: the files in the list take the answer as their own, and a
    // file queued later asks again. A rule for the run would answer for those too.
    if (model.only_queued) {
      decision.queued[direction] = static_cast<std::uint32_t>(value);
      continue;
    }
    // The same value goes to both places: the rule acts in this run, the option is the default for
    // later ones.
    decision.rules[direction] = value;
    decision.options[direction] = value;
  }
  return decision;
}

void file_exists_decision_store(const FileExistsDecision& decision, queue::QueueManager& queue,
                                core::Options& options) {
  // Must keep the order of the decision's arrays, upload then download, as the loop uses one index
  // for both.
  constexpr std::array<core::OptionId, 2> kOptions = {core::OptionId::FileExistsActionUpload,
                                                      core::OptionId::FileExistsActionDownload};
  for (std::size_t direction = 0; direction < 2; ++direction) {
    // Tests whether a value is present, not whether it is nonzero, so an unset slot leaves the
    // current rule as it is.
    if (decision.rules[direction]) {
      queue::queue_set_conflict_rule(queue, direction == 1, *decision.rules[direction]);
    }
    if (decision.queued[direction]) {
      queue::queue_set_queued_file_exists_action(queue, direction == 1,
                                                 *decision.queued[direction]);
    }
    if (decision.options[direction]) {
      core::options_set_int(options, kOptions[direction], *decision.options[direction]);
    }
  }
}

// Called once per frame; it changes the model in place and returns None until a button is pressed.
FileExistsEvent file_exists_prompt_draw(Ui& ui, FileExistsPromptModel& model,
                                        const core::Options& options) {
  const ThemePalette& p = ui.palette();
  const float wrap = Ui::pt(kColumn);
  // An item without height that claims the full column, so short texts don't make the content
  // narrower.
  ImGui::Dummy(ImVec2(wrap, 0));
  gui_sized_text(ui, last_component(model.existing.name), 14, p.text, TextStyle::Strong13, wrap);
  gui_sized_text(ui, "A file with this name is already at the destination.", 13, p.text_muted,
                 TextStyle::Body, wrap);
  ui.space(8);
  gui_file_card_pair(ui, options, model.incoming, model.existing);
  ui.space(10);
  gui_hint_text(ui, "What to do");
  ui.space(2);
  for (const ActionText& text : kActions) {
    const bool enabled = file_exists_action_enabled(model, text.action);
    const ActionRow row{
        model.action == text.action,   enabled,  enabled,      std::string(text.label),
        std::string(text.description), p.accent, p.text_muted, p.text};
    // The row was built before the click, so its highlight follows in the next frame. The model
    // changes at once, though, so clicking "Keep both" shows the name field below it in this same
    // frame.
    if (gui_action_row(ui, row).clicked && enabled) model.action = text.action;
    if (text.action == FileExistsAction::Rename && model.action == FileExistsAction::Rename) {
      gui_new_name_field(ui, p.text_muted, model.new_name);
    }
  }
  ui.space(8);
  gui_check_box(ui, "Use this answer for every clash", model.every_clash);
  ImGui::Indent(Ui::pt(20));
  // The two boxes below narrow the answer for every clash and mean nothing without it. Their ticks
  // survive while disabled, which does no harm: file_exists_decide returns before reading them
  // when every_clash is off.
  ImGui::BeginDisabled(!model.every_clash);
  {
    // The disabled state is given both to ImGui and to the Ui copy that draws the boxes; the
    // copy's scope ends before EndDisabled.
    Ui boxes = ui.with_enabled(ui.enabled() && model.every_clash);
    gui_check_box(boxes, "Only for what's already in the transfer list", model.only_queued);
    gui_check_box(boxes, model.download ? "Only for downloads" : "Only for uploads",
                  model.only_direction);
  }
  ImGui::EndDisabled();
  if (model.every_clash && !model.only_queued) {
    // The rule outlives the run: the user reads it here, where it is set.
    gui_sized_text(ui, "Also stored as the default in Preferences › Conflicts, for later runs.",
                   11.5f, p.text_muted, TextStyle::Body, Ui::pt(kColumn - 20));
  }
  ImGui::Unindent(Ui::pt(20));
  // Built after the rows, so the first button already names an action clicked in this frame. Its
  // position matters: index 0 means Choose, anything else Cancel.
  const std::array<std::string_view, 2> buttons = {file_exists_prompt_button(model.action),
                                                   "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, buttons, true);
  if (!pressed) return FileExistsEvent::None;
  return *pressed == 0 ? FileExistsEvent::Choose : FileExistsEvent::Cancel;
}

// Returns true once an answer has been sent. The two checks run before drawing in each frame, as
// the queue can settle or drop the clash while the window is open.
bool FileExistsPromptWindow::draw(Ui& ui, AppServices& services, SessionRegistry& sessions,
                                  Workspace& workspace) {
  // A rule set since the question came (an answer for every clash given in another window,
  // "Conflict rules") settles it as it settles the clashes still to come.
  if (const auto decided = queue::queue_clash_decision(workspace.queue, answer_.route().session_id,
                                                       answer_.route().request_id)) {
    answer_.send(sessions, workspace, engine::FileExistsAnswer{std::nullopt, *decided});
    return true;
  }
  // Its transfer is gone (the list was emptied, the file removed from it): nothing is asked.
  if (queue::queue_clash_question_gone(workspace.queue, answer_.route().session_id,
                                       answer_.route().request_id)) {
    answer_.send(sessions, workspace,
                 engine::FileExistsAnswer{std::nullopt, FileExistsAction::Skip});
    return true;
  }
  const FileExistsEvent event = file_exists_prompt_draw(ui, model_, *services.options);
  if (event == FileExistsEvent::None) return false;
  FileExistsDecision decision = file_exists_decide(model_, event == FileExistsEvent::Cancel);
  // Stored before the answer is sent, so the transfer does not go on while the old rules are still
  // in place.
  file_exists_decision_store(decision, workspace.queue, *services.options);
  answer_.send(sessions, workspace, std::move(decision.answer));
  return true;
}

// Closing without a button answers as Cancel does: skip this file, store nothing. The answer still
// has to go out, because the session's question is open until then.
void FileExistsPromptWindow::dismiss(AppServices& services, SessionRegistry& sessions,
                                     Workspace& workspace) {
  (void)services;
  answer_.send(sessions, workspace, engine::FileExistsAnswer{std::nullopt, FileExistsAction::Skip});
}

void gui_open_file_exists_prompt(DialogStack& dialogs, const PromptReplyRoute& route,
                                 const engine::EnginePrompt& prompt) {
  // Null when the prompt holds another kind of question. The model copies what it shows, so the
  // window does not depend on the prompt living on.
  const auto* question = std::get_if<engine::FileExistsPrompt>(&prompt);
  if (question == nullptr) return;
  gui_push_dialog(dialogs, std::make_unique<FileExistsPromptWindow>(
                               route, file_exists_prompt_model(*question)));
}

// --- Conflict rules --------------------------------------------------------------------------

ConflictRulesModel conflict_rules_model(const queue::QueueManager& queue,
                                        std::optional<std::vector<std::uint64_t>> selection) {
  ConflictRulesModel model;
  model.selection = std::move(selection);
  // The shown value is a snapshot that stays fixed while the user edits the action;
  // conflict_rules_apply compares the two to find what changed. With a selection, this download
  // rule is also the starting choice for the selected items.
  model.download_action = model.shown_download = queue::queue_conflict_rule(queue, true);
  model.upload_action = model.shown_upload = queue::queue_conflict_rule(queue, false);
  model.default_download = queue::queue_stored_conflict_rule(queue, true);
  model.default_upload = queue::queue_stored_conflict_rule(queue, false);
  return model;
}

// With download set to 0 ("Ask me") and a stored default of 3 the offer appears; with both at 0
// there is nothing to change. A selection never gets it, as it does not touch the stored defaults.
bool conflict_rules_offer_ask_default(const ConflictRulesModel& model) {
  return !model.selection && ((model.download_action == 0 && model.default_download != 0) ||
                              (model.upload_action == 0 && model.default_upload != 0));
}

void conflict_rules_apply(const ConflictRulesModel& model, queue::QueueManager& queue,
                          core::Options& options) {
  // For a selection, download_action holds the one choice for the listed items, whichever way they
  // go. The early return keeps the run's rules and the options out of it.
  if (model.selection) {
    queue::queue_set_file_exists_action(queue, *model.selection,
                                        static_cast<std::uint32_t>(model.download_action));
    return;
  }
  struct Direction {
    std::int64_t action, shown;
    bool download;
    core::OptionId option;
  };
  const std::array<Direction, 2> directions = {{
      {model.upload_action, model.shown_upload, false, core::OptionId::FileExistsActionUpload},
      {model.download_action, model.shown_download, true, core::OptionId::FileExistsActionDownload},
  }};
  // Checked again because the tick stays in the model when the box disappears, for instance after
  // the user ticks it and then picks another action.
  const bool ask_by_default = model.ask_by_default && conflict_rules_offer_ask_default(model);
  for (const Direction& d : directions) {
    // Writing an unchanged direction would turn a stored default that merely applies into a rule
    // of the run. Opened on upload 2 and download 0, then changed to download 3, only the download
    // rule is set.
    if (d.action != d.shown) {
      queue::queue_set_conflict_rule(queue, d.download, static_cast<std::int32_t>(d.action));
    }
    // Does not depend on a change: a direction that opened on "Ask me" over a default of 3 sets no
    // rule above, yet its default becomes 0 here.
    if (ask_by_default && d.action == 0) core::options_set_int(options, d.option, 0);
  }
}

bool ConflictRulesDialog::draw(Ui& ui, AppServices& services, Workspace& workspace) {
  const ThemePalette& p = ui.palette();
  gui_sized_text(ui,
                 model_.selection
                     ? "Used by the selected transfers when their destination is already there."
                     : "Used until you quit Quillon when a destination file is already there.",
                 11.5f, p.text_muted, TextStyle::Body, Ui::pt(380));
  ui.space(6);
  // Separate ids keep ImGui's remembered table state, such as column widths, apart for the two
  // layouts.
  const char* grid = model_.selection ? "fea_items" : "fea";
  if (ImGui::BeginTable(grid, 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthFixed);
    if (model_.selection) {
      file_exists_selection_row(ui, model_.download_action);
    } else {
      file_exists_default_rows(ui, model_.download_action, model_.upload_action);
    }
    ImGui::EndTable();
  }
  if (!model_.selection) {
    // The stored defaults decide once the program starts again: the user sees them here.
    ui.space(4);
    gui_sized_text(ui,
                   fmt::format("Default in Preferences › Conflicts: downloading \"{}\", "
                               "uploading \"{}\".",
                               file_exists_action_text(model_.default_download),
                               file_exists_action_text(model_.default_upload)),
                   11.5f, p.text_muted, TextStyle::Body, Ui::pt(380));
    // Evaluated after the rows, so the box comes and goes in the same frame as the choice that
    // calls for it.
    if (conflict_rules_offer_ask_default(model_)) {
      gui_check_box(ui, "Make \"Ask me\" the default too", model_.ask_by_default);
    }
  }
  constexpr std::array<std::string_view, 2> kButtons = {"Apply", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, true);
  if (!pressed) return false;
  if (*pressed == 0) conflict_rules_apply(model_, workspace.queue, *services.options);
  // Either button ends the window; Cancel simply drops the edited model.
  return true;
}

void gui_open_file_exists_dialog(const queue::QueueManager& queue, DialogStack& dialogs,
                                 std::vector<std::uint64_t> items) {
  std::optional<std::vector<std::uint64_t>> selection;
  // An empty list must become no selection, not a selection of nothing: the dialog and Apply test
  // only whether one is present, and would otherwise leave the run's rules out of reach.
  if (!items.empty()) selection = std::move(items);
  gui_push_dialog(dialogs, std::make_unique<ConflictRulesDialog>(
                               conflict_rules_model(queue, std::move(selection))));
}

}  // namespace quillon::gui
