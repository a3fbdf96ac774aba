#pragma once
// The settings window's model: the page table with its groups and other names, the window's
// state (a working copy of every option plus the fields the cards show in a form of their
// own), and the pure steps of the window: opening at a page, filtering the page list, the
// checks run before saving, applying the working copy to the options, and the decision of how
// site passwords change. Nothing here draws or touches the application state.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "gui/state/date_formats.hpp"

namespace quillon::gui {

inline constexpr std::size_t kSettingsPageCount = 16;

// Page numbers the checks and the cards name.
enum SettingsPageNumber : std::uint8_t {
  kPageAppearance = 0,
  kPageStartup = 1,
  kPageFileLists = 2,
  kPageDatesSizes = 3,
  kPageTimeouts = 4,
  kPageFtp = 5,
  kPageFtpData = 6,
  kPageProxies = 7,
  kPageSshKeys = 8,
  kPageThroughput = 9,
  kPageTextBinary = 10,
  kPageConflicts = 11,
  kPageEditor = 12,
  kPageOpenWith = 13,
  kPagePasswords = 14,
  kPageDiagnostics = 15,
};

struct SettingsPage {
  std::string_view title;
  std::string_view group;
  std::string_view description;
  std::uint8_t icon = 0;  // an IconKind number
  std::uint8_t page = 0;
};
std::span<const SettingsPage> settings_pages();

// A page title, else an alias (exact, case counts), else page 0.
std::uint8_t settings_page_for_name(std::string_view name);
// The pages the list shows for a filter: trimmed and lower-cased, it must be contained in the
// lower-cased title, group or description; an empty filter lists every page.
std::vector<std::uint8_t> settings_pages_listed(std::string_view filter);

// The window's state. `working` holds an explicit text for every option; the fields below it
// are the window's own form of options 14, 15, 75, 76, 82 and 130.
struct SettingsModel {
  SettingsModel() = default;
  SettingsModel(SettingsModel&&) = default;
  SettingsModel& operator=(SettingsModel&&) = default;
  ~SettingsModel();

  std::optional<std::size_t> text_types_list_state;
  std::optional<std::size_t> key_files_list_state;
  std::string page_filter;
  std::string new_master_password;
  std::string repeat_master_password;
  std::string date_format_custom;
  std::string time_format_custom;
  std::string new_text_type;
  core::OptionsPtr store;
  core::OptionsPtr working;
  std::int64_t save_passwords_mode = 1;
  DateTimeFormatMode date_format_mode = DateTimeFormatMode::System;
  DateTimeFormatMode time_format_mode = DateTimeFormatMode::System;
  std::int64_t log_size_limit_mib = 1;
  bool filter_focus_requested = false;
  bool use_custom_editor = false;
  bool log_to_file = false;
  bool log_size_limit_on = false;
  std::uint8_t page = 0;

  // Empties both master-password entries, wiping their bytes.
  void forget_master_passwords();
};

// Opens at the page a name gives, with a working copy of every option of the store.
SettingsModel settings_model_new(core::OptionsPtr store, std::string_view page_name);

// A master password is set: option "Master password encryptor" is not empty.
bool settings_has_master_password(const core::Options& store);

// Strict dotted-decimal IPv4: four numbers 0..255, no leading zero in a number of two or more
// digits, at most 15 characters.
bool settings_ipv4_is_valid(std::string_view text);
// The first fault of the open-with rules (one per line: extension, white space, command with
// balanced double quotes), or none.
std::optional<std::string> settings_open_with_rules_problem(std::string_view text);

struct SettingsRefusal {
  std::string message;
  std::uint8_t page = 0;

  friend bool operator==(const SettingsRefusal&, const SettingsRefusal&) = default;
};
// The checks of "Save" in their order; the first that fails, or none.
std::optional<SettingsRefusal> settings_validate(const SettingsModel& model);
// A refusal shows its page with the filter cleared.
void settings_show_refusal(SettingsModel& model, const SettingsRefusal& refusal);

// Writes the window's own fields into `working`, then every unlocked, changed option of
// `working` into the store (option "Save passwords" never). True when the theme or the zoom
// changed, so that the appearance is applied again.
bool settings_apply_working(SettingsModel& model);

// What "Save" does about how site passwords are kept, once the options are applied.
enum class PasswordChangeKind : std::uint8_t {
  None,         // kiosk mode, option locked, or nothing chosen
  Unlock,       // a master password is set: ask for it, then change or remove it
  SetPassword,  // set the first master password, then mode 2
  SetMode,      // only the mode changes (0 or 1, no master password)
};
struct PasswordChange {
  PasswordChangeKind kind = PasswordChangeKind::None;
  std::string new_password;  // mode 2 only
  std::int64_t mode = 0;
};
PasswordChange settings_password_change(const SettingsModel& model);
// The change to way `chosen` (0, 1, 2; a new master password for 2 only) from the store's.
PasswordChange password_change_to(const core::Options& store, std::int64_t chosen,
                                  std::string new_password);

// Lists kept in one text option.
std::vector<std::string> settings_list_split(std::string_view text, char separator);
std::string settings_list_join(std::span<const std::string> entries, char separator);
// The "Treated as text" entry a typed text gives: trimmed, leading dots dropped.
std::string settings_text_type_candidate(std::string_view typed);
// "Add": appends the candidate unless already listed; empties the field either way.
void settings_text_type_add(SettingsModel& model);
// "Remove": drops the selected entry and clears the selection.
void settings_text_type_remove(SettingsModel& model);
// "Add key…" with a chosen path; "Remove" of the selected key file.
void settings_key_file_add(core::Options& working, std::string_view path);
void settings_key_file_remove(SettingsModel& model);

// The file-exists drop-down: the list position of a stored action (0 for any value outside
// 1..7) and the stored action of a position.
std::size_t settings_file_exists_position(std::int64_t stored);
std::int64_t settings_file_exists_value(std::size_t position);

}  // namespace quillon::gui
