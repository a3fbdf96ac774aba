#pragma once
// Import and export of sites and settings: one XML file of the settings files' form holding
// any of the saved sites, the preferences, the waiting transfers and the hiding rules. The
// building and applying of that file are plain functions; the two dialogs only draw them.
#include <array>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/options.hpp"
#include "gui/state/window_parts.hpp"
#include "storage/queue_file.hpp"
#include "storage/site_tree.hpp"
#include "storage/xml.hpp"

namespace quillon::gui {

struct ExportSection {
  std::string_view label;
  std::string_view description;
  std::string_view element;
};

// The four sections in their fixed order.
inline constexpr std::array<ExportSection, 4> kExportSections = {{
    {"Sites", "Your saved servers, groups and places.", "Servers"},
    {"Preferences", "Everything from the Preferences window.", "Settings"},
    {"Transfers waiting to run", "The Up next list, so it can carry on elsewhere.", "Queue"},
    {"Hiding rules", "Rules that hide files from the listings.", "Filters"},
}};

struct ExportDialogState {
  std::array<bool, 4> ticked = {true, false, false, false};
};

struct ImportChoice {
  std::string label;
  std::string element;
  bool ticked = true;
};

struct ImportDialogState {
  storage::XmlElement document;
  std::vector<ImportChoice> choices;
};

// The export file for the ticked sections; its root names the platform that wrote it.
storage::XmlElement export_build(const ExportDialogState& state, const UserDocuments& documents,
                                 const AppServices& services, const Workspace& workspace);
// What the export holds of saved passwords: any at all, and any in clear (only encoded).
struct ExportPasswords {
  bool any = false;
  bool clear = false;
};
ExportPasswords export_passwords(const storage::XmlElement& root);
// The question asked before passwords are written; empty when the file holds none.
std::string export_password_warning(const ExportPasswords& passwords);
// Saves the file crash-safely, readable by its owner only; the error's text.
std::expected<void, std::string> export_write(const std::filesystem::path& path,
                                              const storage::XmlElement& root);

// One ticked choice per section whose element the root holds, in section order.
std::vector<ImportChoice> import_choices(const storage::XmlElement& root);
// Whether the file (or the file a link names) lies directly in the settings folder (both
// resolved, compared by component).
bool import_is_own_file(const std::filesystem::path& file, const std::filesystem::path& config_dir);

// What an imported option could do on this computer: start a program, name a file or folder
// it reads or writes, or name a server it connects to. Such options are never taken from a
// foreign file without a confirmation.
enum class ImportRisk { None, Program, File, Host, Secrets };
ImportRisk option_import_risk(core::OptionId id);
// The Setting elements of a document split into those applied at once and those that need
// the user's confirmation one by one (a risky option whose value would change to one other
// than its default). Locked options, unknown names, the master-password verifier and values
// encrypted under another master password are left out.
struct SettingsImportPlan {
  std::vector<std::pair<core::OptionId, std::string>> apply;
  std::vector<std::pair<core::OptionId, std::string>> confirm;
};
SettingsImportPlan settings_import_plan(const storage::XmlElement& root,
                                        const core::Options& options);
// The question for one risky option.
std::string import_confirm_text(core::OptionId id, std::string_view value);

// A setting of an imported site that sends the service's sign-in, its secrets or requests to
// a server of the file's choosing (a site field marked so, set to other than its default, or
// the host of a service's site where it is not the service's own, key "host"). It is held back
// from the saved site (the host replaced by the service's own) until the user confirms it.
struct SiteAddressConfirm {
  std::vector<std::size_t> where;  // the site's place in the own tree, index by index
  std::string site_name;
  std::string key;
  std::string label;
  std::string value;
};
// Takes the marked settings out of the sites of `nodes` (`where` is the first node's place)
// and lists them.
std::vector<SiteAddressConfirm> import_hold_site_addresses(std::span<storage::SiteNode> nodes,
                                                           std::vector<std::size_t> where);
// The question for one held-back site setting.
std::string import_site_confirm_text(const SiteAddressConfirm& held);
// Puts a confirmed setting back into its site; false when the site at that place is no longer
// the one it was taken from.
bool import_restore_site_address(std::vector<storage::SiteNode>& own_sites,
                                 const SiteAddressConfirm& held);

// The transfers of an imported queue, held back until the user agrees to the folders on this
// computer they write to and send from. They carry no name-clash answer of their own (the rule
// in force decides) and come in stopped.
struct ImportedQueue {
  std::vector<storage::SavedQueueGroup> groups;
  std::vector<std::string> writes_to;   // the folders downloads write into, sorted
  std::vector<std::string> sends_from;  // the folders uploads read from, sorted
};
ImportedQueue import_queue_plan(std::vector<storage::SavedQueueGroup> groups);
// The question for an imported queue.
std::string import_queue_confirm_text(const ImportedQueue& queue);
// Adds the confirmed transfers, stopped, and saves queue.xml.
void import_queue_add(UserDocuments& documents, AppServices& services, Workspace& workspace,
                      ImportedQueue queue);

// What an import did.
struct ImportResult {
  std::vector<std::string> errors;
  bool preferences_imported = false;
  std::vector<std::pair<core::OptionId, std::string>> to_confirm;
  std::vector<SiteAddressConfirm> sites_to_confirm;
  std::optional<ImportedQueue> queue_to_confirm;
};
// Brings in the ticked sections, in list order, saving each file it changes.
ImportResult import_apply(UserDocuments& documents, AppServices& services,
                          const storage::XmlElement& document,
                          std::span<const ImportChoice> choices);
// "Import": the ticked sections brought in and the closing boxes shown; while "Keep passwords?"
// is unanswered and the file holds secrets, it is asked first and the import runs once it is
// answered.
void gui_import_run(UserDocuments& documents, AppServices& services, DialogStack& dialogs,
                    const storage::XmlElement& document, std::vector<ImportChoice> choices);
// The closing boxes of an import: the errors, "Imported", then the confirmations one by one
// (each answer asks the next).
void gui_import_finish(AppServices& services, DialogStack& dialogs, ImportResult result);

// `Export`: pushes the export dialog.
void gui_open_export_dialog(DialogStack& dialogs);
void gui_open_export_dialog_with(DialogStack& dialogs, ExportDialogState state);
// `Import`: asks for the file, then gui_import_file.
void gui_import_settings(DialogStack& dialogs);
// Checks and loads the chosen file and pushes the import dialog (or says why not).
void gui_import_file(DialogStack& dialogs, const std::filesystem::path& file);

}  // namespace quillon::gui
