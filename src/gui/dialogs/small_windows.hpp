#pragma once
// Bodies and rows of the transfer-related windows, the remote filter test, pieces of the
// filters, manual transfer and site manager dialogs, the "Raw listing from server" window and
// the page sequence of the network setup assistant.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log_kind.hpp"
#include "core/server.hpp"
#include "engine/listing.hpp"
#include "gui/dialog.hpp"
#include "gui/dialogs/file_picker.hpp"
#include "gui/dialogs_standin.hpp"
#include "gui/message_box.hpp"
#include "gui/secondary/netconf_model.hpp"
#include "gui/theme.hpp"
#include "storage/filters.hpp"
#include "storage/session_log.hpp"
#include "storage/site_tree.hpp"

namespace quillon::gui {

class Ui;

// --- Transfer dialog pieces ------------------------------------------------------------------

// The manual transfer form's values the rows draw.
struct ManualTransferForm {
  bool use_tab_server = false;
  std::optional<std::string> site_path;
  std::string remote_dir;
  std::string remote_name;
  std::string local_path;
};
// The server combo's closed text.
std::string manual_transfer_server_face(const ManualTransferForm& form);
// One entry of the server list: the label and the site path it picks.
struct ManualTransferSite {
  std::string label;
  std::string path;
};
// Every site of both trees, depth first, labelled by its path without the first segment.
std::vector<ManualTransferSite> manual_transfer_sites(const storage::SiteTrees& trees);
// The server list's content; true when the choice changed.
bool manual_transfer_server_list(Ui& ui, bool opened_with_server, ManualTransferForm& form,
                                 std::span<const ManualTransferSite> sites);
// The form's four rows ("Server", "Server folder", "File name", "On this computer"); the
// server list and the local file field are drawn by the callbacks.
void manual_transfer_form(Ui& ui, ManualTransferForm& form, Color label_colour,
                          const std::function<void(Ui&)>& server_list,
                          const std::function<void(Ui&)>& local_file);
// The local file row: a 270-point field and "Choose…", which gives the picker to open in the
// active tab's local folder (its answer goes to manual_transfer_local_file_chosen).
std::optional<FilePickerRequest> manual_transfer_local_file_row(Ui& ui, ManualTransferForm& form,
                                                                const std::string& local_dir);
// After a local file was chosen: its path, and its name as the remote name when none is typed.
void manual_transfer_local_file_chosen(ManualTransferForm& form, const std::string& chosen);

void file_exists_default_rows(Ui& ui, std::int64_t& download_action, std::int64_t& upload_action);
void file_exists_selection_row(Ui& ui, std::int64_t& action);
void edited_files_empty_state(Ui& ui);

// The lines the raw-listing window shows for a tab: its kept raw listing, else the trailing
// run of listing lines at the end of its message log.
std::vector<std::string> raw_listing_lines_for(std::span<const std::string> kept,
                                               std::span<const storage::SessionLogEntry> log);
void raw_listing_lines(Ui& ui, std::span<const std::string> lines);
// The window's body; true when "Done" was pressed.
bool raw_listing_body(Ui& ui, std::span<const std::string> lines);

class RawListingDialog final : public AppDialog {
 public:
  explicit RawListingDialog(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  std::string title() const override { return "Raw listing from server"; }
  std::optional<std::pair<float, float>> default_size() const override {
    return std::pair{640.0f, 400.0f};
  }
  bool resizable() const override { return true; }
  bool show(Ui& ui, AppState& app) override;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};
// `ShowRawListing`.
void gui_show_raw_listing(AppState& app);

// The filter state of a remote pane and its test of one entry during recursive operations:
// the first active filter that matches skips the entry.
struct RemoteFilterState {
  std::vector<storage::Filter> filters;
  std::vector<bool> active;  // one per filter, in order
};
bool remote_entry_passes_filters(const RemoteFilterState& state, const engine::DirEntry& entry);

// --- Filters dialog pieces -------------------------------------------------------------------

std::optional<std::string> filter_set_new_validator(const storage::FilterData& sets,
                                                    const std::string& name);
std::optional<std::string> filter_set_rename_validator(const storage::FilterData& sets,
                                                       std::size_t index, const std::string& name);
void filter_set_new_action(AppState& app, std::string name);
void filter_set_rename_action(AppState& app, std::size_t index, std::string name);

// --- Site manager and erase dialog pieces ----------------------------------------------------

// One erase step and the steps after it.
struct EraseStep {
  std::string question;
  std::function<void(AppState&)> action;
};
// Runs the steps in order: a step without a question at once; a step with one asks it in an
// "Are you sure?" box ("No" the default), runs its action on Yes and, whatever the answer,
// goes on with the rest.
void erase_steps_run(AppState& app, std::vector<EraseStep> steps);

// --- Network setup assistant -----------------------------------------------------------------

// Page ids 0..6 and their titles ("Done" above 5).
std::string_view netconf_page_title(std::size_t page);
// Passive: 0, 1, 2, 5, 6; active: 0, 1, 3, 4, 5, 6.
std::vector<std::size_t> netconf_page_path(bool passive);
// Where the page stands on the path; a page not on it counts as the first.
std::size_t netconf_page_position(std::span<const std::size_t> path, std::size_t page);
// The header "Step n of m" for the current page (a page not on the path counts as the first).
std::string netconf_step_text(std::size_t page, bool passive);
// The markers row: accent up to and including the position, 14 points wide at it, 6 elsewhere;
// `buttons` continues the same row.
struct StepMarker {
  float width = 6;
  bool reached = false;
};
std::vector<StepMarker> netconf_step_markers(std::size_t path_length, std::size_t position);
void netconf_step_markers_row(Ui& ui, std::size_t path_length, std::size_t position, Color reached,
                              Color later, const std::function<void(Ui&)>& buttons);
// "From" low "to" high, each 1 to 65535.
bool netconf_port_range_fields(Ui& ui, std::int64_t& low, std::int64_t& high);
// Whether "Run test" may be pressed.
bool netconf_run_test_enabled(bool running, std::string_view address);
// The server the test connects to: the trimmed address, port 21, plain FTP, the assistant's
// data channel choice as the site's mode.
core::Server netconf_test_server(std::string_view address, bool passive);
// Removes the tab of the last test, if any, cancelling and disconnecting its session.
void netconf_wizard_close_test_tab(AppState& app, NetworkWizardState& wizard);
// "Run test": a new tab (not made active) that signs in anonymously to the test server.
void netconf_start_test(AppState& app, NetworkWizardState& wizard);
// The test row: the address field and "Run test"; true when a test was started.
bool netconf_run_test(Ui& ui, NetworkWizardState& wizard, AppState& app);
// The step header: "Step n of m" as a caption, the page title, then the page in a scroll area.
void netconf_step_header(Ui& ui, std::size_t page, bool passive, Color text_colour,
                         const std::function<void(Ui&)>& page_body);

// --- Linked browsing questions --------------------------------------------------------------

// "Create it and open it?": Yes creates the folder with its parents and opens it in the active
// tab (linked browsing stays on); a failure or any other answer turns linked browsing off.
void follow_folders_create_answer(AppState& app, const std::string& folder, MessageBoxReply reply);
// "Turn off linked browsing and ...?": Yes turns it off, then opens the folder.
void linked_browsing_off_answer(AppState& app, const std::string& folder, MessageBoxReply reply);

}  // namespace quillon::gui
