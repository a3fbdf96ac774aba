#pragma once
// The folder trees of the two panes, drawn anew every frame for the active tab: the local
// tree from "/" and the home folder, the remote tree from the server's root. A row opens and
// closes with its expander, changes the pane's folder with a click on its name, takes drops
// from the file lists and has a context menu; what a row asks for is carried out once the
// whole tree has been drawn (the last request of a frame wins).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/server_path.hpp"
#include "gui/file_list/file_list.hpp"

namespace quillon::gui {

class Ui;
struct PaneParts;

enum class TreeActionKind : std::uint8_t {
  Select,
  Toggle,
  Drop,
  Transfer,
  Delete,
  Rename,
  NewFolder,
  Reload,
};

template <class Path>
struct TreeAction {
  TreeActionKind kind = TreeActionKind::Select;
  Path folder;
  DragPayloadPtr payload;  // Drop
  bool start = false;      // Transfer: start the queue, or only add to it
};
using LocalTreeAction = TreeAction<std::filesystem::path>;
using RemoteTreeAction = TreeAction<core::ServerPath>;

// One folder-tree row: indent, expander (when the node has children), folder icon and the
// name, drawn exactly; the name stays the toolkit's last item (clicks, drops and the context
// menu are taken from it). Which of the two was clicked in this frame.
struct TreeRowResponse {
  bool expander = false;
  bool name = false;
};
TreeRowResponse gui_tree_row(Ui& ui, int depth, bool has_children, bool expanded, bool selected,
                             const std::string& label);

// The trees inside the tree area of a pane ("local_tree" / "remote_tree").
void local_tree_panel(const PaneParts& app, Ui& ui);
void remote_tree_panel(const PaneParts& app, Ui& ui);

// The list area of a pane: the list alone, or with option "Show Tree Local" / "Show Tree
// Remote" on, the tree and the list split by the pane's tree share (the tree left of the list
// for option "File Pane Layout" 1, above it otherwise).
void pane_list_area(const PaneParts& app, Ui& ui, FileSide side, const std::function<void()>& list);

// Carry out one action on the active tab.
void local_tree_carry_out(const PaneParts& app, const LocalTreeAction& action);
void remote_tree_carry_out(const PaneParts& app, const RemoteTreeAction& action);

// The replies of the delete question and the rename prompts.
void local_tree_delete_reply(const PaneParts& app, const std::filesystem::path& folder);
void local_tree_rename_reply(const PaneParts& app, const std::filesystem::path& folder,
                             const std::string& name);
void remote_tree_rename_reply(const PaneParts& app, const core::ServerPath& folder,
                              const std::string& name);

}  // namespace quillon::gui
