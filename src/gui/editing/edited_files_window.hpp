#pragma once
// "Files you're editing": every file opened for editing (a remote file's working copy or a
// local file) with its state; the selected one is sent back, no longer tracked or opened
// again. "Open with…": the program for files no rule covers yet, and optionally a rule of
// option "Custom file associations" for their extensions. The extensions come from names a
// server chose, so only plain extensions become rules and the program path goes in quoted:
// a server can never choose the command that later opens other files.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/state/parts_dialog.hpp"
#include "queue/edit.hpp"

namespace quillon::gui {

// --- Files being edited ----------------------------------------------------------------------

// The State column's text of an entry.
std::string_view edit_state_text(std::uint8_t state);

struct EditedFileRow {
  std::uint64_t id = 0;
  std::string file;          // the remote file's full path, or the working copy's
  std::string working_copy;  // the local path
  std::string_view state;
};
std::vector<EditedFileRow> edited_files_rows(std::span<const queue::EditEntry> entries);

// Which actions the selection allows.
struct EditedFilesEnabled {
  bool send_back = false;  // also "Send back and close"
  bool stop_tracking = false;
  bool reopen = false;
};
EditedFilesEnabled edited_files_enabled(std::span<const queue::EditEntry> entries,
                                        std::optional<std::uint64_t> selected);

class EditedFilesDialog final : public PartsDialog<Workspace, DialogStack> {
 public:
  std::string title() const override { return "Files you're editing"; }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair{620.0f, 320.0f};
  }
  bool resizable() const override { return true; }
  std::optional<std::uint64_t>& selected() { return selected_; }

 private:
  bool draw(Ui& ui, Workspace& workspace, DialogStack& dialogs) override;

  std::optional<std::uint64_t> selected_;
};

// --- Open with -------------------------------------------------------------------------------

// Called with the chosen program text (empty for the system's default app) when "Open" is
// pressed; dropped unused on "Cancel" or close. It names the parts it reads (with_parts).
using OpenWithDone = PartsCallback<std::string>;

struct OpenWithModel {
  std::vector<std::string> names;
  std::int64_t choice = 0;  // 0 system default app, 1 the user's editor, 2 another program
  std::string program_path;
  bool make_rule = false;
  std::optional<std::string> error;
};
OpenWithModel open_with_model(const core::Options& options, std::vector<std::string> names);

// The extension a rule may be made for: the text after the last dot in ASCII lower case,
// none when there is no dot or it holds anything but letters, digits, "_", "+", "-" and "~".
std::optional<std::string> open_with_rule_extension(std::string_view name);
// The program as a rule's command: a path chosen as "another program" in double quotes
// (inner quotes doubled), so blanks in it never split it; the user's editor as it is set up.
std::string open_with_rule_command(std::int64_t choice, std::string_view program);
// Option 85's text with one line "<extension> <command>" added per new extension.
std::string open_with_add_rules(std::string rules, std::span<const std::string> names,
                                std::string_view command);

// "Open": the program to open with, or the model's error set and none.
std::optional<std::string> open_with_accept(OpenWithModel& model, core::Options& options);

class OpenWithDialog final : public PartsDialog<AppServices, DialogStack> {
 public:
  OpenWithDialog(OpenWithModel model, OpenWithDone done)
      : model_(std::move(model)),
        done_(std::move(done)),
        picked_(std::make_shared<std::optional<std::string>>()) {}
  std::string title() const override { return "Open with…"; }
  OpenWithModel& model() { return model_; }

 private:
  bool draw(Ui& ui, AppServices& services, DialogStack& dialogs) override;

  OpenWithModel model_;
  OpenWithDone done_;
  std::shared_ptr<std::optional<std::string>> picked_;  // the file picker's answer
};

void gui_open_open_with(DialogStack& dialogs, const core::Options& options,
                        std::vector<std::string> names, OpenWithDone done);

void gui_open_edited_files(DialogStack& dialogs);

void edited_files_empty_state(Ui& ui);

}  // namespace quillon::gui
