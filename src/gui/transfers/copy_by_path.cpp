#include "gui/transfers/copy_by_path.hpp"

#include <imgui.h>

#include <array>
#include <filesystem>
#include <utility>

#include "core/unicode.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/file_picker.hpp"
#include "gui/dialogs/small_common.hpp"
#include "gui/state/app_state.hpp"
#include "gui/transfers/transfer_form.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode_whitespace(text));
}

}  // namespace

CopyByPathModel copy_by_path_open(const Workspace& workspace) {
  const ConnectionTab& tab = gui_active_tab(workspace);
  CopyByPathModel model;
  model.form.remote_dir =
      tab.remote_path ? core::server_path_display(*tab.remote_path) : std::string();
  model.form.use_tab_server = tab.site.has_value();
  return model;
}

std::expected<CopyByPathItem, std::string> copy_by_path_check(
    const CopyByPathModel& model, const std::optional<core::Site>& tab_site,
    const std::string& tab_site_path, const storage::SiteTrees& trees) {
  const ManualTransferForm& form = model.form;
  const std::string local = trimmed(form.local_path);
  const std::string folder = trimmed(form.remote_dir);
  const std::string name = trimmed(form.remote_name);
  if (local.empty()) return std::unexpected("Enter a local file.");
  if (folder.empty()) return std::unexpected("Enter a folder on the server.");
  std::optional<core::Site> site;
  std::string site_key;
  if (form.use_tab_server) {
    site = tab_site;
    site_key = tab_site_path;
  } else if (form.site_path) {
    site = storage::site_lookup_by_path(trees, *form.site_path);
    site_key = *form.site_path;
  }
  if (name.empty()) return std::unexpected("Enter a file name on the server.");
  if (!site) return std::unexpected("Choose a server.");
  std::optional<std::uint64_t> size;
  if (!model.download) {
    std::error_code error;
    // A link to a folder counts as a file here: only the link itself is looked at.
    const fs::file_status status = fs::symlink_status(local, error);
    if (error || !fs::exists(status)) return std::unexpected("The local file doesn't exist.");
    if (fs::is_directory(status)) return std::unexpected("The local path is a folder, not a file.");
    const auto bytes = fs::file_size(local, error);
    if (!error) size = bytes;
  }
  auto parsed = core::server_path_parse(folder, site->server.server_type);
  if (!parsed) return std::unexpected("Enter a folder on the server.");
  CopyByPathItem out{std::move(site_key), std::move(*site), {}};
  out.item.local_path = local;
  out.item.remote_path = std::move(*parsed);
  out.item.remote_name = name;
  out.item.download = model.download;
  out.item.size = size;
  return out;
}

bool copy_by_path_add(CopyByPathModel& model, const UserDocuments& documents,
                      Workspace& workspace) {
  const ConnectionTab& tab = gui_active_tab(workspace);
  auto checked = copy_by_path_check(model, tab.site, tab.site_path, documents.sites);
  if (!checked) {
    model.error = std::move(checked.error());
    return false;
  }
  model.error.reset();
  queue::queue_add_item(workspace.queue, checked->site_key, checked->site.server,
                        checked->site.credentials, std::move(checked->item));
  if (model.start_now) queue::queue_set_processing(workspace.queue, true);
  return true;
}

bool CopyByPathDialog::draw(Ui& ui, UserDocuments& documents, Workspace& workspace,
                            DialogStack& dialogs) {
  const ConnectionTab& tab = gui_active_tab(workspace);
  const ThemePalette& palette = ui.palette();
  small_window_column(480);
  ui.text_colored("Queue a single file when you already know where it lives.", palette.text_muted);
  ui.space(8);
  std::int64_t direction = model_.download ? 1 : 0;
  static const std::array<std::pair<std::int64_t, std::string>, 2> kDirections{
      std::pair<std::int64_t, std::string>{1, "Download"}, {0, "Upload"}};
  if (gui_card_frame(ui, direction, kDirections)) model_.download = direction == 1;
  ui.space(8);
  if (!tab.site) model_.form.use_tab_server = false;

  const auto sites = manual_transfer_sites(documents.sites);
  std::optional<FilePickerRequest> picker;
  manual_transfer_form(
      ui, model_.form, palette.text_muted,
      [&](Ui& list) {
        manual_transfer_server_list(list, tab.site.has_value(), model_.form, sites);
      },
      [&](Ui& row) { picker = manual_transfer_local_file_row(row, model_.form, tab.local_dir); });
  ui.space(6);
  gui_check_box(ui, "Start the transfer right away", model_.start_now);
  if (model_.error) ui.text_colored(*model_.error, palette.danger);

  if (picker) {
    gui_open_file_picker(
        dialogs, std::move(*picker),
        with_parts<DialogStack>([self = this](DialogStack& open, std::optional<fs::path> chosen) {
          if (chosen && dialog_is_open(open, self)) {
            manual_transfer_local_file_chosen(self->model_.form, chosen->string());
          }
        }));
    return false;
  }
  constexpr std::array<std::string_view, 2> kButtons{"Add to transfers", "Cancel"};
  const auto pressed = gui_dialog_buttons(ui, kButtons, true);
  if (pressed == 1u) return true;
  if (pressed == 0u) return copy_by_path_add(model_, documents, workspace);
  return false;
}

void gui_open_manual_transfer_dialog(const Workspace& workspace, DialogStack& dialogs) {
  gui_push_dialog(dialogs, std::make_unique<CopyByPathDialog>(copy_by_path_open(workspace)));
}

}  // namespace quillon::gui
