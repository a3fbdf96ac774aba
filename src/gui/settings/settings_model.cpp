/*
 * Holds the logic behind a settings window: a page table with name lookup and search, an editable
 * copy of the options, the checks on it, and the step that writes it back. settings_model_new
 * copies every option from the live store into a separate working store, so edits stay apart until
 * settings_apply_working copies them over. Choices that don't map straight to one option, such as
 * format modes and on/off switches, sit in model fields and are folded into the working options on
 * apply. Applying does no checking itself, so settings_validate has to pass first. The password
 * mode takes a separate path: apply leaves it alone, and settings_password_change describes the
 * change for the caller to carry out.
 */
#include "gui/settings/settings_model.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/unicode.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/prompts/prompt_window.hpp"
#include "gui/security/password_lock.hpp"
#include "storage/session_log.hpp"

namespace quillon::gui {

using core::OptionId;

namespace {

// The last number in a row is the page number, and it matches the row's position. Titles double as
// lookup keys in settings_page_for_name, so after renaming one, add the old title to kAliases if
// callers still pass it. Group and description are searched by the page filter, so their wording
// decides which searches find a page.
constexpr std::array<SettingsPage, kSettingsPageCount> kPages = {{
    {"Appearance", "General", "Colours, zoom and how the main window is arranged.", 26, 0},
    {"Startup and windows", "General", "What happens when Quillon opens, connects and quits.", 20,
     1},
    {"File lists", "General", "Sort order, double-click behaviour and speed readouts.", 14, 2},
    {"Dates and sizes", "General", "How timestamps and file sizes are written in lists.", 19, 3},
    {"Timeouts and retries", "Network",
     "When to give up on a quiet connection and how hard to retry.", 18, 4},
    {"FTP", "Network", "Data channel mode, keep-alives and certificate trust for FTP.", 27, 5},
    {"FTP data channel", "Network", "Ports, public address and fallbacks for FTP data connections.",
     12, 6},
    {"Proxies", "Network", "Route connections through an HTTP, SOCKS or FTP proxy.", 10, 7},
    {"SSH keys", "Network", "Private keys offered to SFTP servers, and compression.", 21, 8},
    {"Throughput", "Transfers", "Parallel transfers, bandwidth cap and how files land on disk.", 4,
     9},
    {"Text and binary", "Transfers", "Which files get their line endings converted over FTP.", 17,
     10},
    {"Conflicts", "Transfers", "What to do when the destination file is already there.", 33, 11},
    {"Editor", "Editing", "The program that opens files you edit, and change tracking.", 15, 12},
    {"Open-with rules", "Editing", "Pick a program per file extension.", 18, 13},
    {"Passwords", "Privacy and security",
     "Whether site passwords are kept, and how they're protected.", 22, 14},
    {"Diagnostics", "Privacy and security",
     "Session log detail, log files and troubleshooting tools.", 1, 15},
}};

// Other names a page is opened by.
struct SettingsPageAlias {
  std::string_view text;
  std::uint8_t page = 0;
};
// Compared after the page titles, so an alias spelled the same as a title would have no effect.
// The numbers are page numbers from kPages and have to follow any renumbering there.
constexpr std::array<SettingsPageAlias, 16> kAliases = {{
    {"Connection", 4},
    {"Active mode", 6},
    {"Passive mode", 6},
    {"FTP proxy", 7},
    {"Generic proxy", 7},
    {"SFTP", 8},
    {"Transfers", 9},
    {"File types", 10},
    {"Existing files", 11},
    {"Interface", 0},
    {"Themes", 0},
    {"Dates and times", 3},
    {"File sizes", 3},
    {"File editing", 12},
    {"Logging", 15},
    {"Debug", 15},
}};

std::string_view trimmed(std::string_view text) { return core::trim_unicode_whitespace(text); }

// Treats the code point at pos as white space if trimming leaves nothing of it. The length is set
// in both cases, because the caller uses it to step over characters that aren't white space.
bool is_white_space_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const core::Utf8CodePoint point = core::decode_utf8_at(text, pos);
  length = point.length;
  return trimmed(text.substr(pos, point.length)).empty();
}

std::int64_t get_int(const core::Options& options, OptionId id) {
  return core::options_get_int(options, id);
}
std::string get_text(const core::Options& options, OptionId id) {
  return core::options_get_string(options, id);
}

constexpr std::string_view kRuleMessage =
    "Each rule needs an extension, then a command, with balanced quotes.";
constexpr std::string_view kExtensionMessage =
    "That extension contains a character that can't be in a file name.";

}  // namespace

// The span points at constant static data, so callers may keep it for as long as the program runs.
std::span<const SettingsPage> settings_pages() { return kPages; }

// Matching is exact and case-sensitive. "Logging" isn't a title, so it falls through to the
// aliases and gives 15, while an unknown name gives page 0.
std::uint8_t settings_page_for_name(std::string_view name) {
  for (const SettingsPage& page : kPages) {
    if (page.title == name) return page.page;
  }
  for (const SettingsPageAlias& alias : kAliases) {
    if (alias.text == name) return alias.page;
  }
  return 0;
}

// Ignores case and returns page numbers in table order. A blank filter lists every page. "proxy"
// isn't part of the title "Proxies" but still finds page 7 through its description, and "network"
// finds pages 4 to 8 through their group.
std::vector<std::uint8_t> settings_pages_listed(std::string_view filter) {
  const std::string wanted = core::utf8_to_lower(trimmed(filter));
  std::vector<std::uint8_t> listed;
  for (const SettingsPage& page : kPages) {
    if (wanted.empty() || core::utf8_to_lower(page.title).find(wanted) != std::string::npos ||
        core::utf8_to_lower(page.group).find(wanted) != std::string::npos ||
        core::utf8_to_lower(page.description).find(wanted) != std::string::npos) {
      listed.push_back(page.page);
    }
  }
  return listed;
}

// Typed master passwords are wiped however the model goes away, including when the window is
// closed without applying.
SettingsModel::~SettingsModel() { forget_master_passwords(); }

void SettingsModel::forget_master_passwords() {
  wipe_secret(new_master_password);
  wipe_secret(repeat_master_password);
}

SettingsModel settings_model_new(core::OptionsPtr store, std::string_view page_name) {
  SettingsModel model;
  model.page = settings_page_for_name(page_name);
  model.working = core::options_store_new();
  // Options are copied as text whatever their type, so one loop covers them all and a newly added
  // option needs no change here.
  for (std::size_t i = 0; i < core::kOptionCount; ++i) {
    const auto id = static_cast<OptionId>(i);
    core::options_set_string_owned(*model.working, id, get_text(*store, id));
  }
  // One stored string becomes a mode plus custom text, which can then be edited separately.
  // settings_apply_working joins them again.
  StoredFormat date = settings_format_from_stored(get_text(*store, OptionId::DateFormat));
  model.date_format_mode = date.mode;
  model.date_format_custom = std::move(date.custom);
  StoredFormat time = settings_format_from_stored(get_text(*store, OptionId::TimeFormat));
  model.time_format_mode = time.mode;
  model.time_format_custom = std::move(time.custom);
  // A stored limit of 0 means no limit. It switches the limit off but puts 1 in the size field, so
  // turning the limit on starts from an accepted value. A stored 50 gives on and 50.
  const std::int64_t limit = get_int(*store, OptionId::LoggingFilesizeLimit);
  model.log_size_limit_on = limit > 0;
  model.log_size_limit_mib = std::max<std::int64_t>(limit, 1);
  model.save_passwords_mode = get_int(*store, OptionId::SavePasswords);
  // There is no stored flag for a custom editor or for logging to a file: a non-empty path means
  // on. That is why applying blanks the path when the switch is off.
  model.use_custom_editor = !get_text(*store, OptionId::DefaultEditor).empty();
  model.log_to_file = !get_text(*store, OptionId::LoggingFile).empty();
  // Moved last because the lines above still read through store.
  model.store = std::move(store);
  return model;
}

bool settings_has_master_password(const core::Options& store) {
  return !get_text(store, OptionId::MasterPasswordEncryptor).empty();
}

bool settings_ipv4_is_valid(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The three-digit cap also keeps value at 999 or less, so the sum below can't overflow. An
    // empty part catches doubled, leading and trailing dots.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Checks one rule per line and returns the message for the first bad one, or nothing if all pass.
// Blank lines are skipped. In "txt notepad" the split lands at 3, giving the extension "txt" and
// the command "notepad".
std::optional<std::string> settings_open_with_rules_problem(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    // When the last line has no newline, end is text.size(), so start moves one past it and the
    // loop ends.
    start = end + 1;
    if (line.empty()) continue;
    std::size_t split = 0;
    std::size_t space_length = 0;
    // Steps by whole code points, so white space that takes several bytes in UTF-8 also ends the
    // extension and no character is cut in half.
    while (split < line.size() && !is_white_space_at(line, split, space_length)) {
      split += space_length;
    }
    // No white space was found, so the line has an extension but no command.
    if (split >= line.size()) return std::string(kRuleMessage);
    const std::string_view extension = line.substr(0, split);
    if (extension.find_first_of("/\\:*?\"<>|") != std::string_view::npos) {
      return std::string(kExtensionMessage);
    }
    const std::string_view command = trimmed(line.substr(split));
    // An odd number of double quotes means one was left open.
    if (command.empty() || std::count(command.begin(), command.end(), '"') % 2 != 0) {
      return std::string(kRuleMessage);
    }
  }
  return std::nullopt;
}

// Returns the first problem along with the page that shows it, and changes nothing. Settings that
// are switched off are skipped, so a leftover bad value behind an unused option doesn't block
// saving.
std::optional<SettingsRefusal> settings_validate(const SettingsModel& model) {
  const core::Options& w = *model.working;
  const std::int64_t timeout = get_int(w, OptionId::Timeout);
  if (timeout != 0 && (timeout < 10 || timeout > 9999)) {
    return SettingsRefusal{
        "The timeout must be between 10 and 9999 seconds, or 0 to turn timeouts off.",
        kPageTimeouts};
  }
  if (get_int(w, OptionId::LimitLocalPorts) != 0) {
    const std::int64_t low = get_int(w, OptionId::LimitPortsLow);
    const std::int64_t high = get_int(w, OptionId::LimitPortsHigh);
    const auto outside = [](std::int64_t port) { return port < 1024 || port > 65535; };
    if (outside(low) || outside(high)) {
      return SettingsRefusal{"Ports must be between 1024 and 65535.", kPageFtpData};
    }
    if (high < low) {
      return SettingsRefusal{"The lowest port can't be higher than the highest.", kPageFtpData};
    }
    // The range includes both ends, so a difference of 9 is 10 ports: 50000 to 50009 passes and
    // 50000 to 50008 is refused.
    if (high - low < 9) return SettingsRefusal{"Allow a range of at least 10 ports.", kPageFtpData};
  }
  const std::int64_t ip_mode = get_int(w, OptionId::ExternalIpMode);
  if (ip_mode == 1 && !settings_ipv4_is_valid(trimmed(get_text(w, OptionId::ExternalIp)))) {
    return SettingsRefusal{"Enter a valid IPv4 address.", kPageFtpData};
  }
  if (ip_mode == 2 && trimmed(get_text(w, OptionId::ExternalAddressResolver)).empty()) {
    return SettingsRefusal{"Enter the URL to look your address up from.", kPageFtpData};
  }
  if (get_int(w, OptionId::FtpProxyType) != 0 &&
      trimmed(get_text(w, OptionId::FtpProxyHost)).empty()) {
    return SettingsRefusal{"Enter the FTP gateway's host.", kPageProxies};
  }
  if (get_int(w, OptionId::ProxyType) != 0) {
    if (trimmed(get_text(w, OptionId::ProxyHost)).empty()) {
      return SettingsRefusal{"Enter the proxy host.", kPageProxies};
    }
    if (get_int(w, OptionId::ProxyPort) == 0) {
      return SettingsRefusal{"Enter a proxy port between 1 and 65535.", kPageProxies};
    }
  }
  if (model.date_format_mode == DateTimeFormatMode::Custom &&
      !settings_format_is_valid(model.date_format_custom)) {
    return SettingsRefusal{
        "The date format isn't valid or uses a placeholder Quillon doesn't support.",
        kPageDatesSizes};
  }
  if (model.time_format_mode == DateTimeFormatMode::Custom &&
      !settings_format_is_valid(model.time_format_custom)) {
    return SettingsRefusal{
        "The time format isn't valid or uses a placeholder Quillon doesn't support.",
        kPageDatesSizes};
  }
  // If a master password is already set and both boxes are blank, the existing one is being kept
  // and there is nothing to check. Typing in either box, or having no master password yet, brings
  // in the full check.
  if (model.save_passwords_mode == 2 &&
      !(settings_has_master_password(*model.store) && model.new_master_password.empty() &&
        model.repeat_master_password.empty())) {
    if (auto problem =
            gui_check_new_password(model.new_master_password, model.repeat_master_password)) {
      return SettingsRefusal{std::move(*problem), kPagePasswords};
    }
  }
  if (model.use_custom_editor && trimmed(get_text(w, OptionId::DefaultEditor)).empty()) {
    return SettingsRefusal{"Pick a program, or switch to the system text editor.", kPageEditor};
  }
  if (auto problem =
          settings_open_with_rules_problem(get_text(w, OptionId::CustomFileAssociations))) {
    return SettingsRefusal{std::move(*problem), kPageOpenWith};
  }
  if (model.log_to_file) {
    if (auto checked = storage::log_file_path_check(get_text(w, OptionId::LoggingFile)); !checked) {
      return SettingsRefusal{std::move(checked.error()), kPageDiagnostics};
    }
  }
  if (model.log_to_file && model.log_size_limit_on &&
      (model.log_size_limit_mib < 1 || model.log_size_limit_mib > 2000)) {
    return SettingsRefusal{"The log file limit must be between 1 and 2000 MiB.", kPageDiagnostics};
  }
  return std::nullopt;
}

// The filter is cleared because it could be hiding the page that the refusal points to.
void settings_show_refusal(SettingsModel& model, const SettingsRefusal& refusal) {
  model.page = refusal.page;
  model.page_filter.clear();
}

// Returns true if the theme or icon scale changed in the store.
bool settings_apply_working(SettingsModel& model) {
  core::Options& w = *model.working;
  core::Options& store = *model.store;
  core::options_set_string_owned(
      w, OptionId::DateFormat,
      settings_format_to_stored(model.date_format_mode, model.date_format_custom));
  core::options_set_string_owned(
      w, OptionId::TimeFormat,
      settings_format_to_stored(model.time_format_mode, model.time_format_custom));
  if (!model.use_custom_editor) core::options_set_string(w, OptionId::DefaultEditor, "");
  if (!model.log_to_file) core::options_set_string(w, OptionId::LoggingFile, "");
  core::options_set_string_owned(
      w, OptionId::LoggingFilesizeLimit,
      std::to_string(model.log_to_file && model.log_size_limit_on ? model.log_size_limit_mib : 0));
  // Puts the store's own value into the working copy, so the loop below can't change the password
  // mode. That change may need the current master password, so it goes through
  // settings_password_change.
  core::options_set_string_owned(w, OptionId::SavePasswords,
                                 get_text(store, OptionId::SavePasswords));
  // Both have to be read before the loop overwrites the store, or the comparison at the end would
  // find no difference.
  const std::string theme = get_text(store, OptionId::Theme);
  const std::int64_t scale = get_int(store, OptionId::IconScale);
  for (std::size_t i = 0; i < core::kOptionCount; ++i) {
    const auto id = static_cast<OptionId>(i);
    core::options_set_string_owned(store, id, get_text(w, id));
  }
  return get_text(store, OptionId::Theme) != theme || get_int(store, OptionId::IconScale) != scale;
}

// Typed text counts only in mode 2. Text left in the box after picking another mode would
// otherwise look like a request for a new password.
PasswordChange settings_password_change(const SettingsModel& model) {
  return password_change_to(
      *model.store, model.save_passwords_mode,
      model.save_passwords_mode == 2 ? model.new_master_password : std::string());
}

// Decides which steps a change needs without performing it. A default PasswordChange comes back if
// the setting is locked, kiosk mode is 1, or the mode is the same and no new password was given.
PasswordChange password_change_to(const core::Options& store, std::int64_t chosen,
                                  std::string new_password) {
  if (get_int(store, OptionId::KioskMode) == 1 ||
      core::options_is_locked(store, OptionId::SavePasswords)) {
    return {};
  }
  const std::int64_t current = get_int(store, OptionId::SavePasswords);
  if (chosen == current && new_password.empty()) return {};
  PasswordChange change;
  change.mode = chosen;
  // Tested first because an existing master password calls for an unlock whatever the new mode is.
  // Going from 2 to 0 with one set gives Unlock with mode 0; without one it gives SetMode.
  if (settings_has_master_password(store)) {
    change.kind = PasswordChangeKind::Unlock;
  } else if (chosen == 2) {
    change.kind = PasswordChangeKind::SetPassword;
  } else {
    change.kind = PasswordChangeKind::SetMode;
  }
  change.new_password = std::move(new_password);
  return change;
}

// Empty entries are dropped, so "a||b" gives "a" and "b", and empty text gives an empty list. List
// positions used elsewhere count only the entries that remain.
std::vector<std::string> settings_list_split(std::string_view text, char separator) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) entries.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::string settings_list_join(std::span<const std::string> entries, char separator) {
  std::string text;
  for (const std::string& entry : entries) {
    if (!text.empty()) text += separator;
    text += entry;
  }
  return text;
}

// Strips outer white space and then leading dots, so ".txt" becomes "txt" and "..." becomes empty.
// Dots further in stay, as in "tar.gz".
std::string settings_text_type_candidate(std::string_view typed) {
  std::string_view candidate = trimmed(typed);
  while (!candidate.empty() && candidate.front() == '.') candidate.remove_prefix(1);
  return std::string(candidate);
}

// Input with nothing usable in it leaves the box as typed. A duplicate isn't added again, but the
// box is still cleared. The comparison is case-sensitive, so "TXT" and "txt" are separate entries.
void settings_text_type_add(SettingsModel& model) {
  const std::string candidate = settings_text_type_candidate(model.new_text_type);
  if (candidate.empty()) return;
  std::vector<std::string> entries =
      settings_list_split(get_text(*model.working, OptionId::AutoAsciiFiles), '|');
  if (std::find(entries.begin(), entries.end(), candidate) == entries.end()) {
    entries.push_back(candidate);
  }
  core::options_set_string_owned(*model.working, OptionId::AutoAsciiFiles,
                                 settings_list_join(entries, '|'));
  model.new_text_type.clear();
}

namespace {

void remove_selected(core::Options& working, OptionId id, char separator,
                     std::optional<std::size_t>& selection) {
  // The selection is cleared up front because removing an entry shifts the later ones down, and
  // the old index would then point at a different entry or past the end.
  const std::optional<std::size_t> selected = std::exchange(selection, std::nullopt);
  if (!selected) return;
  std::vector<std::string> entries = settings_list_split(get_text(working, id), separator);
  // The index may be out of date if the list has shrunk since it was picked; in that case nothing
  // is removed.
  if (*selected < entries.size()) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*selected));
  }
  core::options_set_string_owned(working, id, settings_list_join(entries, separator));
}

}  // namespace

void settings_text_type_remove(SettingsModel& model) {
  remove_selected(*model.working, OptionId::AutoAsciiFiles, '|', model.text_types_list_state);
}

// Paths are separated by newlines and kept in the order added. Duplicates aren't filtered, so
// adding a path twice lists it twice.
void settings_key_file_add(core::Options& working, std::string_view path) {
  std::vector<std::string> entries =
      settings_list_split(get_text(working, OptionId::SftpKeyfiles), '\n');
  entries.emplace_back(path);
  core::options_set_string_owned(working, OptionId::SftpKeyfiles,
                                 settings_list_join(entries, '\n'));
}

void settings_key_file_remove(SettingsModel& model) {
  remove_selected(*model.working, OptionId::SftpKeyfiles, '\n', model.key_files_list_state);
}

// Turns a stored value into its place in the display order; settings_file_exists_value goes the
// other way. A value missing from the order shows as the first choice, so it doesn't survive a
// round trip.
std::size_t settings_file_exists_position(std::int64_t stored) {
  const auto it = std::find(kFileExistsActionOrder.begin(), kFileExistsActionOrder.end(), stored);
  return it == kFileExistsActionOrder.end()
             ? 0
             : static_cast<std::size_t>(it - kFileExistsActionOrder.begin());
}

// A position past the end gives the value 0, not the first entry of the order.
std::int64_t settings_file_exists_value(std::size_t position) {
  return position < kFileExistsActionOrder.size() ? kFileExistsActionOrder[position] : 0;
}

}  // namespace quillon::gui
