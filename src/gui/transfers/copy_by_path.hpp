#pragma once
// "Copy by path": queues one file transfer whose two ends the user types in (a local file, a
// server, a folder there and a file name), for a file that no listing shows. The window only
// adds the item; the queue does the transfer.
#include <expected>
#include <optional>
#include <string>

#include "core/server.hpp"
#include "gui/state/parts_dialog.hpp"
#include "gui/transfers/transfer_form.hpp"
#include "queue/manager.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

struct CopyByPathModel {
  ManualTransferForm form;  // server choice, server folder, file name, local file
  bool download = false;    // the direction choice starts on "Upload"
  bool start_now = true;
  std::optional<std::string> error;
};

// The values the window opens with, from the active tab.
CopyByPathModel copy_by_path_open(const Workspace& workspace);

// What "Add to transfers" queues: the item and the server group it joins.
struct CopyByPathItem {
  std::string site_key;
  core::Site site;
  queue::QueueItem item;
};
// The checks of "Add to transfers" in their order, on trimmed texts: the first failure's
// message, else the item. `tab_site` and `tab_site_path` are the active tab's server record
// and saved site.
std::expected<CopyByPathItem, std::string> copy_by_path_check(
    const CopyByPathModel& model, const std::optional<core::Site>& tab_site,
    const std::string& tab_site_path, const storage::SiteTrees& trees);
// "Add to transfers": queues the item (switching processing on when asked) and returns true,
// or stores the message as the error and returns false.
bool copy_by_path_add(CopyByPathModel& model, const UserDocuments& documents, Workspace& workspace);

class CopyByPathDialog final : public PartsDialog<UserDocuments, Workspace, DialogStack> {
 public:
  explicit CopyByPathDialog(CopyByPathModel model) : model_(std::move(model)) {}
  std::string title() const override { return "Copy by path"; }
  CopyByPathModel& model() { return model_; }

 private:
  bool draw(Ui& ui, UserDocuments& documents, Workspace& workspace, DialogStack& dialogs) override;

  CopyByPathModel model_;
};

void gui_open_manual_transfer_dialog(const Workspace& workspace, DialogStack& dialogs);

}  // namespace quillon::gui
