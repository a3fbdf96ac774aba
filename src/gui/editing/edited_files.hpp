#pragma once
// Files opened for editing, the window's side: opening a remote file (downloaded through the
// queue into the private working folder, then handed to its program), watching the working
// copies for saves, the "Changes to send back" window and the uploads that send a copy back.
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_path.hpp"
#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

// Opens the file `name` of `folder` on the active tab's server for editing; `size` is the
// listing's size when known, `program` the user's choice (none: chosen by the options).
std::expected<void, std::string> gui_open_remote_for_edit(
    Workspace& workspace, const core::Options& options, const core::ServerPath& folder,
    std::string_view name, std::optional<std::uint64_t> size, std::optional<std::string> program);

struct RemoteFileToEdit {
  std::string name;
  std::optional<std::uint64_t> size;
};
// Opens each file for editing; files no program is set up for go to the "Open with…" picker
// together, and every other failure is shown in a message box "Editing failed".
void gui_edit_remote_files(Workspace& workspace, const core::Options& options, DialogStack& dialogs,
                           const core::ServerPath& folder,
                           const std::vector<RemoteFileToEdit>& files);
// Opens up to ten files at once; more ask "Open many files?" first. Every failure is shown
// in a message box "Editing failed". The question's answer goes to the active tab's own reply
// (gui/prompts/tab_reply.hpp), which is why the whole state is taken.
void gui_confirm_open_many(Workspace& workspace, const core::Options& options, DialogStack& dialogs,
                           const core::ServerPath& folder, std::vector<RemoteFileToEdit> files);

// Sends the working copy of the entry back to its server through the queue.
void gui_upload_edited_file(Workspace& workspace, DialogStack& dialogs, std::uint64_t id,
                            bool stop_tracking_after);
// Ends the entry (a remote file's working copy is deleted); a failure is shown in a message
// box "Editing failed".
void gui_stop_tracking_edited_file(Workspace& workspace, DialogStack& dialogs, std::uint64_t id);
// Opens the entry's working copy with its program again; a failure is shown the same way.
void gui_reopen_edited_file(Workspace& workspace, DialogStack& dialogs, std::uint64_t id);

// Once a second: entries being edited whose file changed size or time are offered for sending
// back (the "Changes to send back" window opens when it is not open yet).
void edit_watch_tick(Workspace& workspace, const core::Options& options, DialogStack& dialogs);
// The download of a file opened for editing ended: open it, or forget it when it failed.
void edit_download_finished(Workspace& workspace, DialogStack& dialogs, std::uint64_t id,
                            bool succeeded);
// A send-back upload ended: the entry ends (after a last send) or is watched again.
void edit_upload_finished(Workspace& workspace, DialogStack& dialogs, std::uint64_t id,
                          bool succeeded);
// Some remote file is still being downloaded for editing or sent back.
bool edit_has_pending_transfers(const Workspace& workspace);

// "Changes to send back": one changed file at a time.
struct SendBackModel {
  std::optional<std::uint64_t> current;
  std::string name;  // of the current file
  std::string path;
  bool stop_tracking = false;    // "Then stop tracking it and delete the working copy"
  bool same_for_others = false;  // "Same for the other changed files"
};
enum class SendBackChoice : std::uint8_t { None, SendBack, NotNow };

class SendBackWindow final : public PartsDialog<Workspace, DialogStack> {
 public:
  std::string title() const override { return "Changes to send back"; }
  SendBackModel& model() { return model_; }

 private:
  bool draw(Ui& ui, Workspace& workspace, DialogStack& dialogs) override;
  void dismiss(Workspace& workspace, DialogStack& dialogs) override;

  SendBackModel model_;
};

// Takes ids from the front of the changed list until one names an entry being edited; false
// when the list ran out.
bool send_back_next(Workspace& workspace, SendBackModel& model);
// Carries out the choice for the current file (and, when ticked, every other changed one).
void send_back_apply(Workspace& workspace, DialogStack& dialogs, SendBackModel& model,
                     SendBackChoice choice);

}  // namespace quillon::gui
