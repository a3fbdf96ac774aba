#pragma once
// Quitting: the one check that either quits at once or asks, and saving the window's state.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/state/window_parts.hpp"

namespace quillon::gui {

inline constexpr std::string_view kQuitTitle = "Quit Quillon";

// Quits (sets quit_confirmed) when nothing would be lost and option "Confirm exit" is off;
// otherwise pushes the yes/no question whose Yes sets quit_confirmed.
void gui_request_exit(const AppServices& services, const Workspace& workspace, DialogStack& dialogs,
                      WindowRequests& requests);
// The question's text for the state of the moment; none when no question is needed.
std::optional<std::string> gui_quit_question(const AppServices& services,
                                             const Workspace& workspace);

// One file step of a save, in the order it ran.
struct SaveStep {
  enum class Outcome : std::uint8_t {
    Saved,  // written, or nothing to write (a clean layout store, "Kiosk mode" 2)
    Kept,   // it could not be loaded at start-up and nothing changed: left as it is
    Failed,
  };
  std::string_view file;  // "layout.xml", ...
  Outcome outcome = Outcome::Saved;
  std::string error;
};

// Writes the five layout values into the layout store, then saves layout.xml, queue.xml,
// settings.xml, sites.xml, bookmarks.xml, filters.xml, recentservers.xml and layout.xml once
// more. Failures go to the diagnostic log only and never stop the others. Then edited remote
// files are forgotten and their private working-copy folder is removed.
std::vector<SaveStep> gui_save_state(AppServices& services, UserDocuments& documents,
                                     Workspace& workspace);

// What queue.xml was last written from: the queue's members then (the next item id and the
// number of items), and when. Unset until the first frame, which takes the restored queue.
struct QueueFileMark {
  std::optional<std::pair<std::uint64_t, std::size_t>> members;
  std::chrono::steady_clock::time_point written{};
};
// Rewrites queue.xml once items have joined or left the queue since it was last written, so
// that the file never holds items that are gone for long and a program that ends without saving
// (killed, crashed) comes back with the queue it had: at most once a second while the queue
// runs nothing, at most every kQueueRewriteGapWhileBusy while it has transfers to run. Each
// write flushes the file to the disk, and on a journalling file system that flush makes the
// disk take everything written meanwhile first: done at every file's start and end, it held
// each transfer up for up to a second. The file is written off the window's thread, one write
// at a time. True when it started a write.
inline constexpr std::chrono::seconds kQueueRewriteGapWhileBusy{30};
bool gui_save_queue_when_changed(const AppServices& services, const UserDocuments& documents,
                                 const Workspace& workspace, QueueFileMark& mark,
                                 std::chrono::steady_clock::time_point now);

// The window's exit hook: saves unless the quit flow has saved already. True when it saved.
bool gui_app_on_exit(AppServices& services, UserDocuments& documents, Workspace& workspace,
                     const WindowRequests& requests);

}  // namespace quillon::gui
