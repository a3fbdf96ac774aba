// The settings window: opening at a page, the page filter, the checks of "Save" with their
// pages, applying the working copy, the list cards, the file-exists choice, the password cards
// across a restart, and headless frames of every page.
#include "gui/settings/settings_window.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

#include "gui/dialogs/file_picker.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/quit.hpp"
#include "gui/state/app_state.hpp"
#include "gui/widgets/ui.hpp"
#include "queue/manager.hpp"
#include "queue/persist.hpp"
#include "storage/login.hpp"
#include "storage/paths.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;
using core::OptionId;

// Builds a fresh store and writes each pair as text, in list order, so a later pair for the same
// option replaces an earlier one. Locks are not part of it: a test that needs one calls
// options_set_locked on the returned store before it makes a model.
core::OptionsPtr store_with(const std::vector<std::pair<OptionId, std::string>>& values) {
  auto store = core::options_store_new();
  for (const auto& [id, value] : values) core::options_set_string(*store, id, value);
  return store;
}

// Reads an option of any type as text, so numbers and switches are compared as "33" or "1" and an
// unset option shows up as its default text.
std::string get(const core::Options& options, OptionId id) {
  return core::options_get_string(options, id);
}

// The lookup is an exact match. "Logging" gives page 15, but "logging" falls back to page 0, and
// "Passwords" gives 14 while the same name with a leading space gives 0. Several names may share a
// page, as "FTP data channel", "Passive mode" and "Active mode" do with page 6.
TEST(SettingsModel, OpensAtThePageANameGives) {
  const std::vector<std::pair<std::string, int>> cases = {{"", 0},
                                                          {"Appearance", 0},
                                                          {"Themes", 0},
                                                          {"Interface", 0},
                                                          {"logging", 0},
                                                          {"Logging", 15},
                                                          {"Debug", 15},
                                                          {"FTP", 5},
                                                          {"FTP data channel", 6},
                                                          {"Passive mode", 6},
                                                          {"Active mode", 6},
                                                          {"Passwords", 14},
                                                          {" Passwords", 0},
                                                          {"File sizes", 3},
                                                          {"Existing files", 11}};
  for (const auto& [name, page] : cases) {
    // The lookup and the model's starting page are checked side by side, because a window opened
    // by name must land where settings_page_for_name says.
    EXPECT_EQ(settings_page_for_name(name), page) << name;
    EXPECT_EQ(settings_model_new(core::options_store_new(), name).page, page) << name;
  }
}

TEST(SettingsModel, FieldsAndWorkingCopyComeFromTheStore) {
  // One stored text with the mode and the custom pattern it must split into.
  struct Case {
    std::string stored;
    DateTimeFormatMode mode;
    std::string custom;
  };
  // The first character of the stored text picks the mode: empty is System, "1" is Iso8601, and
  // "2" is Custom with the pattern behind it. Just one "2" is taken off, so "22%H" gives the
  // pattern "2%H". A text with no mode digit, such as "%Y", is read as a custom pattern as it
  // stands.
  const std::vector<Case> formats = {{"", DateTimeFormatMode::System, ""},
                                     {"1", DateTimeFormatMode::Iso8601, ""},
                                     {"2%d.%m.%Y", DateTimeFormatMode::Custom, "%d.%m.%Y"},
                                     {"%Y", DateTimeFormatMode::Custom, "%Y"},
                                     {"2", DateTimeFormatMode::Custom, ""},
                                     {"22%H", DateTimeFormatMode::Custom, "2%H"}};
  for (const Case& c : formats) {
    // The same text goes into the date and the time option, so one table covers both and shows
    // that they are read by the same rules.
    auto store = store_with({{OptionId::DateFormat, c.stored}, {OptionId::TimeFormat, c.stored}});
    const SettingsModel model = settings_model_new(store, "");
    EXPECT_EQ(model.date_format_mode, c.mode) << c.stored;
    EXPECT_EQ(model.date_format_custom, c.custom) << c.stored;
    EXPECT_EQ(model.time_format_mode, c.mode) << c.stored;
    EXPECT_EQ(model.time_format_custom, c.custom) << c.stored;
  }

  // An empty store gives the fields their resting values. The size limit is off but its number is
  // still 1, so ticking the switch starts from a value that passes the check on saving.
  const SettingsModel plain = settings_model_new(core::options_store_new(), "");
  EXPECT_FALSE(plain.log_size_limit_on);
  EXPECT_EQ(plain.log_size_limit_mib, 1);
  EXPECT_FALSE(plain.log_to_file);
  EXPECT_FALSE(plain.use_custom_editor);
  EXPECT_EQ(plain.save_passwords_mode, 1);

  // The switches have no option of their own here; they follow from the stored values. A limit of
  // 50 turns the limit on and fills in the number, and a log path or an editor that isn't empty
  // turns its switch on.
  auto store = store_with({{OptionId::LoggingFilesizeLimit, "50"},
                           {OptionId::LoggingFile, "/tmp/q.log"},
                           {OptionId::DefaultEditor, "/usr/bin/vi"},
                           {OptionId::SavePasswords, "0"}});
  // The lock is set after the store is filled and before the model is made, so the model has to
  // copy a locked value.
  core::options_set_locked(*store, OptionId::Timeout, "33");
  const SettingsModel model = settings_model_new(store, "");
  EXPECT_TRUE(model.log_size_limit_on);
  EXPECT_EQ(model.log_size_limit_mib, 50);
  EXPECT_TRUE(model.log_to_file);
  EXPECT_TRUE(model.use_custom_editor);
  EXPECT_EQ(model.save_passwords_mode, 0);
  // Every saved option has an explicit text in the working copy (defaults included).
  const auto stored = core::options_sorted_values(*model.working);
  for (std::size_t i = 0; i < core::kOptionCount; ++i) {
    const auto id = static_cast<OptionId>(i);
    // Options marked not_saved are skipped, as the working copy owes them no explicit text.
    if (core::options_definition(id).not_saved) continue;
    EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [&](const auto& entry) {
      return entry.first == id;
    })) << core::options_definition(id).name;
  }
  // The locked value is copied but the lock is not: the working copy stays writable, and the lock
  // takes effect when the copy is applied to the store.
  EXPECT_EQ(get(*model.working, OptionId::Timeout), "33");
  EXPECT_FALSE(core::options_is_locked(*model.working, OptionId::Timeout));
  // Nothing set this option, so "2" is its default, written out in the working copy.
  EXPECT_EQ(get(*model.working, OptionId::NumberOfTransfers), "2");
}

// The filter is trimmed and ignores case, so "  PASSWORDS " finds page 14. One word may list
// several pages, as "network" does with 4 to 8. A blank filter lists all 16 pages and one that
// matches nothing gives an empty list. The order is that of the page table.
TEST(SettingsModel, PageFilterListsMatchingPagesInTableOrder) {
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"proxy", {7}},
      {"network", {4, 5, 6, 7, 8}},
      {"   ", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"  PASSWORDS ", {14}},
      {"zzz", {}},
  };
  for (const auto& [filter, pages] : cases) {
    EXPECT_EQ(settings_pages_listed(filter), pages) << filter;
  }
}

// A format needs some text besides spaces, and each percent sign must start a known code. "%%%"
// fails because the first two make a literal percent and the third stands alone. "week" passes
// with no code in it. Modifiers and flags, as in "%Ez" and "%-d", are refused, and so are "%s" and
// "%n".
TEST(SettingsModel, CustomFormatsAreMadeOnlyOfKnownCodes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"%Y-%m-%d", true}, {"%d.%m.%Y %H:%M", true},
      {"%F %T", true},    {"100%%", true},
      {"  %R  ", true},   {"week", true},
      {"", false},        {"   ", false},
      {"%", false},       {"%Y %", false},
      {"%Q", false},      {"%Ez", false},
      {"%s", false},      {"%n", false},
      {"%%%", false},     {"%-d", false}};
  for (const auto& [format, valid] : cases) {
    EXPECT_EQ(settings_format_is_valid(format), valid) << format;
  }
  // This is the way back from the fields to the stored text. The pattern counts in Custom mode
  // alone: with "%Y" still typed in, System stores an empty text and Iso8601 stores "1".
  EXPECT_EQ(settings_format_to_stored(DateTimeFormatMode::System, "%Y"), "");
  EXPECT_EQ(settings_format_to_stored(DateTimeFormatMode::Iso8601, "%Y"), "1");
  EXPECT_EQ(settings_format_to_stored(DateTimeFormatMode::Custom, "%d/%m/%Y"), "2%d/%m/%Y");
  // The help text is checked by its heading, one line from the middle and its last line, which
  // ends without a line break.
  const std::string codes = settings_format_codes_text();
  EXPECT_TRUE(codes.starts_with("Custom date and time formats use the following specifiers:\n"));
  EXPECT_TRUE(codes.find("\n%e  day of month, space padded\n") != std::string::npos);
  EXPECT_TRUE(codes.ends_with("\n%%  a literal %"));
}

// One case of the checks of "Save": what to change, then the refusal expected (or none).
struct CheckCase {
  std::string name;
  // Written as text into the working copy, before the fields are changed.
  std::vector<std::pair<OptionId, std::string>> working;
  // Changes what the model holds outside its options, such as the modes, the switches and the
  // typed passwords. It is called for each case without a test, and calling an empty std::function
  // throws, so a case with nothing to change passes a function that does nothing.
  std::function<void(SettingsModel&)> fields;
  // The message and the page to show. No value means that the save may go ahead.
  std::optional<SettingsRefusal> refusal;
};

// Each row puts a value on one side of a limit or the other. Ports 6000 to 6009 are ten ports
// counting both ends and pass; 6000 to 6008 are nine and don't. A timeout of 10 or 0 passes and 9
// doesn't. Values behind a switch that is off aren't checked: ports 80 and 81 pass while the range
// isn't in use.
TEST(SettingsModel, SaveChecksGiveTheirMessageAndPage) {
  // A real folder, because the check of the log path wants the folder to exist. The log file
  // itself is not created, and its path still passes.
  test::TempDir dir{"quillon-settings-check"};
  const std::string log_path = (dir.path() / "q.log").string();
  const auto none = [](SettingsModel&) {};
  const std::string bad_port = "Ports must be between 1024 and 65535.";
  const std::vector<CheckCase> cases = {
      {"defaults", {}, none, std::nullopt},
      {"timeout 0", {{OptionId::Timeout, "0"}}, none, std::nullopt},
      {"timeout 10", {{OptionId::Timeout, "10"}}, none, std::nullopt},
      {"timeout 9",
       {{OptionId::Timeout, "9"}},
       none,
       SettingsRefusal{
           "The timeout must be between 10 and 9999 seconds, or 0 to turn timeouts off.", 4}},
      {"ports off",
       {{OptionId::LimitPortsLow, "80"}, {OptionId::LimitPortsHigh, "81"}},
       none,
       std::nullopt},
      {"ports 6000-6009",
       {{OptionId::LimitLocalPorts, "1"},
        {OptionId::LimitPortsLow, "6000"},
        {OptionId::LimitPortsHigh, "6009"}},
       none,
       std::nullopt},
      {"ports 6000-6008",
       {{OptionId::LimitLocalPorts, "1"},
        {OptionId::LimitPortsLow, "6000"},
        {OptionId::LimitPortsHigh, "6008"}},
       none,
       SettingsRefusal{"Allow a range of at least 10 ports.", 6}},
      {"ports reversed",
       {{OptionId::LimitLocalPorts, "1"},
        {OptionId::LimitPortsLow, "7000"},
        {OptionId::LimitPortsHigh, "6000"}},
       none,
       SettingsRefusal{"The lowest port can't be higher than the highest.", 6}},
      {"port 80",
       {{OptionId::LimitLocalPorts, "1"},
        {OptionId::LimitPortsLow, "80"},
        {OptionId::LimitPortsHigh, "7000"}},
       none,
       SettingsRefusal{bad_port, 6}},
      {"ip trimmed",
       {{OptionId::ExternalIpMode, "1"}, {OptionId::ExternalIp, "  192.168.1.10 "}},
       none,
       std::nullopt},
      {"ip leading zero",
       {{OptionId::ExternalIpMode, "1"}, {OptionId::ExternalIp, "192.168.001.10"}},
       none,
       SettingsRefusal{"Enter a valid IPv4 address.", 6}},
      {"ip short",
       {{OptionId::ExternalIpMode, "1"}, {OptionId::ExternalIp, "1.2.3"}},
       none,
       SettingsRefusal{"Enter a valid IPv4 address.", 6}},
      {"ip 300",
       {{OptionId::ExternalIpMode, "1"}, {OptionId::ExternalIp, "192.168.1.300"}},
       none,
       SettingsRefusal{"Enter a valid IPv4 address.", 6}},
      {"lookup empty",
       {{OptionId::ExternalIpMode, "2"}, {OptionId::ExternalAddressResolver, "  "}},
       none,
       SettingsRefusal{"Enter the URL to look your address up from.", 6}},
      {"gateway host",
       {{OptionId::FtpProxyType, "3"}},
       none,
       SettingsRefusal{"Enter the FTP gateway's host.", 7}},
      {"proxy host",
       {{OptionId::ProxyType, "1"}, {OptionId::ProxyPort, "8080"}},
       none,
       SettingsRefusal{"Enter the proxy host.", 7}},
      {"proxy port",
       {{OptionId::ProxyType, "1"}, {OptionId::ProxyHost, "proxy"}},
       none,
       SettingsRefusal{"Enter a proxy port between 1 and 65535.", 7}},
      {"two faults, first wins",
       {{OptionId::Timeout, "5"}, {OptionId::ProxyType, "2"}},
       none,
       SettingsRefusal{
           "The timeout must be between 10 and 9999 seconds, or 0 to turn timeouts off.", 4}},
      {"date custom empty",
       {},
       [](SettingsModel& m) { m.date_format_mode = DateTimeFormatMode::Custom; },
       SettingsRefusal{"The date format isn't valid or uses a placeholder Quillon doesn't support.",
                       3}},
      {"time lone percent",
       {},
       [](SettingsModel& m) {
         // The lone percent sign at the end has no code letter after it, which refuses the whole
         // format even though "%H" is known.
         m.time_format_mode = DateTimeFormatMode::Custom;
         m.time_format_custom = "%H %";
       },
       SettingsRefusal{"The time format isn't valid or uses a placeholder Quillon doesn't support.",
                       3}},
      {"bad custom kept when not custom",
       {},
       [](SettingsModel& m) { m.date_format_custom = "%Q"; },
       std::nullopt},
      {"master empty",
       {},
       [](SettingsModel& m) { m.save_passwords_mode = 2; },
       SettingsRefusal{"Use at least 8 characters.", 14}},
      {"master counts characters",
       {},
       [](SettingsModel& m) {
         // Four characters of two bytes each in UTF-8 make eight bytes. The refusal shows that the
         // minimum of 8 counts characters and not bytes.
         m.save_passwords_mode = 2;
         m.new_master_password = m.repeat_master_password = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
       },
       SettingsRefusal{"Use at least 8 characters.", 14}},
      {"master differs",
       {},
       [](SettingsModel& m) {
         // Both entries have 13 characters, so they pass the length check and the difference
         // between them is what refuses the save.
         m.save_passwords_mode = 2;
         m.new_master_password = "correct horse";
         m.repeat_master_password = "correct house";
       },
       SettingsRefusal{"Those two don't match.", 14}},
      {"master mode ignored elsewhere",
       {},
       [](SettingsModel& m) { m.new_master_password = "x"; },
       std::nullopt},
      {"editor empty",
       {{OptionId::DefaultEditor, "   "}},
       [](SettingsModel& m) { m.use_custom_editor = true; },
       SettingsRefusal{"Pick a program, or switch to the system text editor.", 12}},
      {"rules fine",
       {{OptionId::CustomFileAssociations, "txt notepad.exe\r\n\n.png viewer -x"}},
       none,
       std::nullopt},
      {"rule without command",
       {{OptionId::CustomFileAssociations, "txt notepad\npng"}},
       none,
       SettingsRefusal{"Each rule needs an extension, then a command, with balanced quotes.", 13}},
      {"rule unbalanced",
       {{OptionId::CustomFileAssociations, "png \"c:\\viewer.exe -open"}},
       none,
       SettingsRefusal{"Each rule needs an extension, then a command, with balanced quotes.", 13}},
      {"rule slash",
       {{OptionId::CustomFileAssociations, "a/b viewer"}},
       none,
       SettingsRefusal{"That extension contains a character that can't be in a file name.", 13}},
      {"log without path",
       {},
       [](SettingsModel& m) { m.log_to_file = true; },
       SettingsRefusal{"The log file's folder doesn't exist, or the file name isn't valid.", 15}},
      {"log path fine",
       {{OptionId::LoggingFile, log_path}},
       [](SettingsModel& m) { m.log_to_file = true; },
       std::nullopt},
      {"log limit",
       {{OptionId::LoggingFile, log_path}},
       [](SettingsModel& m) {
         // The log path of this case is valid, which leaves the limit as its one fault: 2001 is
         // one above the highest value allowed.
         m.log_to_file = m.log_size_limit_on = true;
         m.log_size_limit_mib = 2001;
       },
       SettingsRefusal{"The log file limit must be between 1 and 2000 MiB.", 15}},
      {"log limit off",
       {},
       [](SettingsModel& m) {
         // The log file is off in a new model, so its limit isn't looked at and a 0 there does no
         // harm.
         m.log_size_limit_on = true;
         m.log_size_limit_mib = 0;
       },
       std::nullopt},
  };
  for (const CheckCase& c : cases) {
    // Each case gets its own store and model, so no change carries over to the next one.
    SettingsModel model = settings_model_new(core::options_store_new(), "");
    for (const auto& [id, value] : c.working) core::options_set_string(*model.working, id, value);
    c.fields(model);
    // Compares the message and the page together, or expects no refusal at all.
    EXPECT_EQ(settings_validate(model), c.refusal) << c.name;
  }

  // With a master password set, empty entries keep it.
  auto store = store_with({{OptionId::MasterPasswordEncryptor, "salt:verifier"}});
  SettingsModel model = settings_model_new(store, "");
  // The same input as "master empty" above, which was refused. The verifier in the store makes the
  // difference.
  model.save_passwords_mode = 2;
  EXPECT_EQ(settings_validate(model), std::nullopt);
  // An entry that isn't empty is checked in full, even with a master password set. The repeat is
  // still empty here, so the entries differ too, but the length is checked first and gives the
  // message.
  model.new_master_password = "short";
  EXPECT_EQ(settings_validate(model), (SettingsRefusal{"Use at least 8 characters.", 14}));
}

TEST(SettingsModel, ApplyWritesFieldsAndChangedOptionsButNeverLockedOnesOrThePasswordMode) {
  auto store = store_with({{OptionId::DefaultEditor, "/usr/bin/vi"},
                           {OptionId::LoggingFile, "/tmp/q.log"},
                           {OptionId::LoggingFilesizeLimit, "50"},
                           {OptionId::SavePasswords, "1"}});
  // Timeout is locked at 33 in the store and edited to 60 in the working copy below. Applying has
  // to pass over it and still write the options around it.
  core::options_set_locked(*store, OptionId::Timeout, "33");
  SettingsModel model = settings_model_new(store, "");
  core::options_set_string(*model.working, OptionId::Timeout, "60");
  core::options_set_string(*model.working, OptionId::NumberOfTransfers, "7");
  // This edit goes straight into the working copy and must not reach the store. How passwords are
  // kept is changed through settings_password_change, since the saved passwords have to be
  // rewritten along with it.
  core::options_set_string(*model.working, OptionId::SavePasswords, "0");
  model.date_format_mode = DateTimeFormatMode::Custom;
  model.date_format_custom = "%d/%m/%Y";
  model.time_format_mode = DateTimeFormatMode::Iso8601;
  // The working copy still holds "/usr/bin/vi". With the switch off, applying stores an empty
  // editor instead.
  model.use_custom_editor = false;
  model.log_size_limit_on = false;
  // The result says whether the look has to be applied again. Many options change here, but
  // neither the theme nor the icon scale does, so it is false.
  EXPECT_FALSE(settings_apply_working(model));
  EXPECT_EQ(get(*store, OptionId::Timeout), "33");
  EXPECT_EQ(get(*store, OptionId::NumberOfTransfers), "7");
  EXPECT_EQ(get(*store, OptionId::SavePasswords), "1");
  EXPECT_EQ(get(*store, OptionId::DateFormat), "2%d/%m/%Y");
  EXPECT_EQ(get(*store, OptionId::TimeFormat), "1");
  EXPECT_EQ(get(*store, OptionId::DefaultEditor), "");
  EXPECT_EQ(get(*store, OptionId::LoggingFile), "/tmp/q.log");
  // The path stays because the log file is still on. The limit is stored as 0, which is how "off"
  // is kept, although the model's number is still 50.
  EXPECT_EQ(get(*store, OptionId::LoggingFilesizeLimit), "0");

  // The log file off drops its path and its limit; the theme or the zoom asks for a new look.
  model.log_to_file = false;
  // The limit is switched on, but it has no meaning without a log file, so 0 is stored all the
  // same.
  model.log_size_limit_on = true;
  EXPECT_FALSE(settings_apply_working(model));
  EXPECT_EQ(get(*store, OptionId::LoggingFile), "");
  EXPECT_EQ(get(*store, OptionId::LoggingFilesizeLimit), "0");
  core::options_set_string(*model.working, OptionId::Theme, "light");
  EXPECT_TRUE(settings_apply_working(model));
  core::options_set_string(*model.working, OptionId::IconScale, "150");
  EXPECT_TRUE(settings_apply_working(model));
  // The second call in a row finds the new scale already in the store. The comparison is with the
  // store as it is now, not as it was when the model was made.
  EXPECT_FALSE(settings_apply_working(model));
}

// The two lists differ in their rules. Text types are separated by "|" and an entry already there
// isn't added again. Key files stand one to a line and may repeat. Both drop empty entries
// whenever they write the list back.
TEST(SettingsModel, TextTypeAndKeyFileListsEditTheirOption) {
  struct Case {
    std::string stored, typed, after;
  };
  // The typed text loses its outer spaces and leading dots but keeps its case, so " .TXT " becomes
  // "TXT" and is a different entry from "txt". A "|" in the typed text splits it, so "htm|shtm"
  // adds two entries.
  const std::vector<Case> cases = {{"a||b|", "c", "a|b|c"},
                                   {"txt", " .TXT ", "txt|TXT"},
                                   {"txt", "txt", "txt"},
                                   {"txt", "htm|shtm", "txt|htm|shtm"},
                                   {"", "..log", "log"}};
  for (const Case& c : cases) {
    SettingsModel model =
        settings_model_new(store_with({{OptionId::AutoAsciiFiles, c.stored}}), "");
    model.new_text_type = c.typed;
    settings_text_type_add(model);
    EXPECT_EQ(get(*model.working, OptionId::AutoAsciiFiles), c.after) << c.typed;
    // The field is emptied after each add, also when the entry was already listed and the option
    // didn't change.
    EXPECT_EQ(model.new_text_type, "");
  }
  // Nothing is left once the spaces and dots are gone, so there is no entry to add.
  EXPECT_EQ(settings_text_type_candidate(" ... "), "");

  SettingsModel model = settings_model_new(store_with({{OptionId::AutoAsciiFiles, "a|b|c"}}), "");
  // The selection is an index from 0, so 1 is "b". Removing clears the selection, so that a second
  // press doesn't take the entry that moved up into its place.
  model.text_types_list_state = 1;
  settings_text_type_remove(model);
  EXPECT_EQ(get(*model.working, OptionId::AutoAsciiFiles), "a|c");
  EXPECT_FALSE(model.text_types_list_state);

  // A reference into the model's own working copy: adding takes the options and removing takes the
  // model, and both act on the same list.
  core::Options& w = *model.working;
  settings_key_file_add(w, "/home/u/.ssh/id");
  EXPECT_EQ(get(w, OptionId::SftpKeyfiles), "/home/u/.ssh/id");
  core::options_set_string(w, OptionId::SftpKeyfiles, "/k1\n\n/k2\n");
  // "/k1" is in the list already and is added again at the end, while the blank line between the
  // two keys goes away.
  settings_key_file_add(w, "/k1");
  EXPECT_EQ(get(w, OptionId::SftpKeyfiles), "/k1\n/k2\n/k1");
  // Removal goes by position, not by text: the first "/k1" goes and the one at the end stays.
  model.key_files_list_state = 0;
  settings_key_file_remove(model);
  EXPECT_EQ(get(w, OptionId::SftpKeyfiles), "/k2\n/k1");
  core::options_set_string(w, OptionId::SftpKeyfiles, "/k1\n\n/k2");
  model.key_files_list_state = 9;  // the list shrank since
  // Index 9 is past the end of two entries, so nothing is removed. The list is still written back
  // without its blank line, and the stale selection is cleared.
  settings_key_file_remove(model);
  EXPECT_EQ(get(w, OptionId::SftpKeyfiles), "/k1\n/k2");
  EXPECT_FALSE(model.key_files_list_state);
}

TEST(SettingsModel, FileExistsChoiceMapsPositionsToStoredActions) {
  // The menu's order isn't the order of the stored numbers. Stored 3, 4 and 5 stand at positions
  // 5, 6 and 7, and stored 6 and 7 at positions 3 and 4. Numbers outside 0 to 7 show position 0.
  const std::vector<std::pair<std::int64_t, std::size_t>> reads = {
      {0, 0}, {1, 1}, {2, 2}, {3, 5}, {4, 6}, {5, 7}, {6, 3}, {7, 4}, {8, 0}, {-1, 0}};
  for (const auto& [stored, position] : reads) {
    EXPECT_EQ(settings_file_exists_position(stored), position) << stored;
  }
  // The reverse of the table above, by position: position 3 writes 6, which reads back as position
  // 3. Changing one table without the other would make a choice jump when the window is opened
  // again.
  const std::vector<std::int64_t> writes = {0, 1, 2, 6, 7, 3, 4, 5};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(settings_file_exists_value(i), writes[i]);
  }
}

// Decides what a save has to do about saved passwords. Kiosk mode 1 or a locked option allows no
// change. With no master password yet, a new mode is set directly or a first password is set. Once
// one exists, changing or removing it gives Unlock, because the current password has to be entered
// first.
TEST(SettingsModel, PasswordChangeFollowsKioskLockAndMasterPassword) {
  struct Case {
    std::string name;
    std::vector<std::pair<OptionId, std::string>> store;
    // Locks the option at 1 after the store is filled, so the model is made with the lock in
    // place.
    bool lock_mode;
    std::int64_t chosen;
    std::string entered;
    PasswordChangeKind kind;
  };
  const std::vector<Case> cases = {
      {"nothing chosen", {}, false, 1, "", PasswordChangeKind::None},
      {"kiosk", {{OptionId::KioskMode, "1"}}, false, 0, "", PasswordChangeKind::None},
      {"kiosk 2 still changes",
       {{OptionId::KioskMode, "2"}},
       false,
       0,
       "",
       PasswordChangeKind::SetMode},
      {"locked", {}, true, 2, "long enough", PasswordChangeKind::None},
      {"first master", {}, false, 2, "long enough", PasswordChangeKind::SetPassword},
      {"never keep", {}, false, 0, "", PasswordChangeKind::SetMode},
      {"entries count only in mode 2", {}, false, 1, "long enough", PasswordChangeKind::None},
      {"master kept",
       {{OptionId::MasterPasswordEncryptor, "s:v"}, {OptionId::SavePasswords, "2"}},
       false,
       2,
       "",
       PasswordChangeKind::None},
      {"master changed",
       {{OptionId::MasterPasswordEncryptor, "s:v"}, {OptionId::SavePasswords, "2"}},
       false,
       2,
       "long enough",
       PasswordChangeKind::Unlock},
      {"master removed",
       {{OptionId::MasterPasswordEncryptor, "s:v"}, {OptionId::SavePasswords, "2"}},
       false,
       1,
       "",
       PasswordChangeKind::Unlock},
  };
  for (const Case& c : cases) {
    auto store = store_with(c.store);
    if (c.lock_mode) core::options_set_locked(*store, OptionId::SavePasswords, "1");
    SettingsModel model = settings_model_new(store, "");
    model.save_passwords_mode = c.chosen;
    model.new_master_password = model.repeat_master_password = c.entered;
    const PasswordChange change = settings_password_change(model);
    EXPECT_EQ(change.kind, c.kind) << c.name;
    // The mode and the password are compared just for an actual change; with None there is nothing
    // to carry out.
    if (change.kind != PasswordChangeKind::None) {
      EXPECT_EQ(change.mode, c.chosen) << c.name;
      EXPECT_EQ(change.new_password, c.chosen == 2 ? c.entered : "") << c.name;
    }
  }
}

// An application state over a private settings folder: options, the password lock and one
// site with a saved password.
struct SettingsAppTest : ::testing::Test {
  // The order of these members matters. The folder must exist before the guard takes its path, and
  // the guard must be in place before the state is built. They are destroyed the other way round,
  // so the variable is let go before the folder.
  test::TempDir dir{"quillon-settings"};
  test::EnvGuard config{"QUILLON_CONFIG_DIR", dir.path().c_str()};
  AppState app;

  void SetUp() override { start(); }
  // Runs before any destructor, so the dialogs go while the state they work on, and the window of
  // a derived fixture, are still there.
  void TearDown() override { app.dialogs.clear(); }

  // Fills the state in memory and writes no file. That is why the tests can take a settings.xml or
  // sites.xml in the folder as proof that a save wrote it. The lock is built on the same options
  // store that the models use.
  void start() {
    app.services.options = core::options_store_new();
    app.services.login = std::make_unique<storage::LoginStore>(app.services.options);
    core::Site site;
    site.name = "Build";
    site.server.host = "build.example.org";
    site.server.port = 21;
    site.server.protocol = core::kProtocolFtp;
    site.credentials.user = "deploy";
    site.credentials.password = "s3cret-site";
    site.credentials.logon_type = core::LogonType::Password;
    app.documents.sites.own_sites.push_back(storage::SiteNode{site});
  }

  // Reads settings.xml and sites.xml as the next start of the program does, and opens every
  // saved password with the master password (none: it must be in the clear).
  std::vector<std::string> reload_passwords(const std::optional<std::string>& master) {
    // A new store and a new lock, which share nothing with the running state, so the result
    // depends on the files alone.
    auto options = core::options_store_new();
    EXPECT_TRUE(storage::settings_load(*options));
    storage::LoginStore lock(options);
    if (master) {
      // The master password is checked before any site is opened, since the same lock then
      // decrypts them. It fails unless settings.xml holds the verifier that belongs to this
      // password.
      EXPECT_TRUE(storage::login_verify_master_password(lock, *master));
    }
    storage::SitesLoadResult loaded = storage::sites_load();
    EXPECT_FALSE(loaded.error);
    std::vector<std::string> passwords;
    // The flattened list points into the loaded tree, so each password is decrypted in place and
    // then read from the same site.
    for (core::Site* site : storage::sites_flatten(loaded.trees.own_sites)) {
      if (master) {
        EXPECT_TRUE(storage::login_decrypt_with_key(lock, site->server, site->credentials));
      }
      passwords.push_back(site->credentials.password);
    }
    return passwords;
  }

  // The model works on the state's own options store, so a save through it changes what the rest
  // of the state sees. Values are copied when it opens: a test that changes the store must do so
  // before this call.
  SettingsModel open() { return settings_model_new(app.services.options, ""); }
};

TEST_F(SettingsAppTest, RefusedSaveShowsThePageAndWritesNothing) {
  SettingsModel model = open();
  // The page and the filter are set to something other than the faulty page, so the checks below
  // can see the refusal move to page 4 and clear the filter that would hide it from the list.
  model.page = 2;
  model.page_filter = "proxy";
  core::options_set_string(*model.working, OptionId::Timeout, "5");
  // A valid change next to the bad timeout. It must not reach the store, as a refused save applies
  // nothing.
  core::options_set_string(*model.working, OptionId::NumberOfTransfers, "5");
  // False keeps the window open; the reason is shown in a message box put on top of the dialogs.
  EXPECT_FALSE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
  EXPECT_EQ(model.page, 4);
  EXPECT_EQ(model.page_filter, "");
  ASSERT_EQ(app.dialogs.size(), 1u);
  const auto* box = dynamic_cast<const MessageBox*>(app.dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->title(), "Can't save yet");
  EXPECT_EQ(box->message(),
            "The timeout must be between 10 and 9999 seconds, or 0 to turn timeouts off.");
  EXPECT_EQ(get(*app.services.options, OptionId::NumberOfTransfers), "2");
  EXPECT_FALSE(fs::exists(dir.path() / "settings.xml"));
}

TEST_F(SettingsAppTest, SaveWritesSettingsFilePrivatelyAndKeepsLockedValues) {
  // Locked at 0 and edited to 1 below. The edit must be passed over without an error while the
  // proxy options are written.
  core::options_set_locked(*app.services.options, OptionId::ConfirmExit, "0");
  SettingsModel model = open();
  core::options_set_string(*model.working, OptionId::ConfirmExit, "1");
  core::options_set_string(*model.working, OptionId::ProxyType, "1");
  core::options_set_string(*model.working, OptionId::ProxyHost, "proxy.lan");
  core::options_set_string(*model.working, OptionId::ProxyPort, "3128");
  EXPECT_TRUE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
  EXPECT_TRUE(app.dialogs.empty());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "settings.xml").c_str(), &st), 0);
  // Readable and writable by the owner alone, because the file can hold a proxy password and the
  // master password's verifier.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reloaded = core::options_store_new();
  ASSERT_TRUE(storage::settings_load(*reloaded));
  EXPECT_EQ(get(*reloaded, OptionId::ProxyHost), "proxy.lan");
  EXPECT_EQ(get(*reloaded, OptionId::ProxyPort), "3128");
  EXPECT_EQ(get(*app.services.options, OptionId::ConfirmExit), "0");
  // No change of how passwords are kept: the sites file is not touched, and "Keep passwords?"
  // is still to be answered.
  EXPECT_FALSE(fs::exists(dir.path() / "sites.xml"));
  EXPECT_EQ(get(*reloaded, OptionId::PromptPasswordSave), "0");
}

// A proxy password saved while "Keep passwords?" is unanswered asks the question, unless the
// same save picks how passwords are kept: that is the answer, and a question after it would
// undo it with whatever the user then clicks.
TEST_F(SettingsAppTest, AWayOfKeepingPasswordsPickedInTheSameSaveIsTheAnswer) {
  // Counts the open "Keep passwords?" windows by their type, so other dialogs don't matter.
  const auto offers = [&] {
    return std::count_if(app.dialogs.begin(), app.dialogs.end(), [](const AppDialogPtr& d) {
      return dynamic_cast<const LockSetupWindow*>(d.get()) != nullptr;
    });
  };
  // The way in force is 1 (kept as plain text); none picks it again.
  for (const std::optional<std::int64_t> picked : {std::optional<std::int64_t>(), {0}, {2}}) {
    SCOPED_TRACE(picked ? fmt::format("picked {}", *picked) : std::string("none picked"));
    app.dialogs.clear();
    // The same state serves all three passes, and a pass leaves its mode, its answer and perhaps a
    // master password behind. Each pass therefore starts by putting the question back to
    // unanswered, with plain text as the way in force.
    core::options_set_int(*app.services.options, OptionId::PromptPasswordSave, 0);
    core::options_set_int(*app.services.options, OptionId::SavePasswords, 1);
    storage::login_remove_master_password(*app.services.login);
    SettingsModel model = open();
    // A password to be saved is what raises the question; without one there would be nothing to
    // ask about in any pass.
    core::options_set_string(*model.working, OptionId::ProxyPassword, "proxy-s3cret");
    if (picked) model.save_passwords_mode = *picked;
    // An empty optional never equals 2, so this also holds for the pass that picks nothing.
    if (picked == 2) model.new_master_password = model.repeat_master_password = "a master";
    EXPECT_TRUE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
    if (!picked) {
      EXPECT_EQ(offers(), 1) << "an unanswered \"Keep passwords?\" was not asked";
      continue;
    }
    EXPECT_EQ(offers(), 0) << "asked what the save had just answered";
    // The pick is recorded as the answer, so the question doesn't come back at a later save.
    EXPECT_EQ(get(*app.services.options, OptionId::PromptPasswordSave), "1");
    EXPECT_EQ(get(*app.services.options, OptionId::SavePasswords), std::to_string(*picked));
  }
}

TEST_F(SettingsAppTest, MasterPasswordSetChangedAndRemovedKeepsEverySavedPasswordOpen) {
  // Set: mode 2 with a new master password; settings.xml holds the verifier.
  SettingsModel model = open();
  model.save_passwords_mode = 2;
  model.new_master_password = model.repeat_master_password = "first master";
  EXPECT_TRUE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
  // The typed master password is dropped from the model once it has been used.
  EXPECT_EQ(model.new_master_password, "");
  EXPECT_TRUE(app.dialogs.empty());
  EXPECT_EQ(get(*app.services.options, OptionId::SavePasswords), "2");
  EXPECT_EQ(reload_passwords("first master"), (std::vector<std::string>{"s3cret-site"}));
  const std::string sites_text = test::read_file(dir.path() / "sites.xml");
  EXPECT_EQ(sites_text.find("s3cret-site"), std::string::npos);
  EXPECT_EQ(sites_text.find("czNjcmV0LXNpdGU="), std::string::npos);  // nor in Base64

  // Change: with a master password set the window asks for it; its action changes it.
  model = open();
  // The reopened model takes the mode from the store, so the user doesn't have to pick it again to
  // change the password.
  EXPECT_EQ(model.save_passwords_mode, 2);
  model.new_master_password = model.repeat_master_password = "second master";
  // The save succeeds but doesn't change the master password yet, as the current one is needed to
  // open what is saved. The call below stands for the user's answer in the window that asks for
  // it.
  EXPECT_TRUE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
  gui_master_password_change_reply(app.documents, app.services, app.workspace, app.dialogs,
                                   "first master", "second master", 2);
  // The window that asked may still be open, as it wasn't closed through its own buttons. So the
  // test looks for message boxes, which would report a failure, and not for an empty list.
  EXPECT_TRUE(std::none_of(app.dialogs.begin(), app.dialogs.end(), [](const AppDialogPtr& d) {
    return dynamic_cast<const MessageBox*>(d.get()) != nullptr;
  }));
  EXPECT_EQ(reload_passwords("second master"), (std::vector<std::string>{"s3cret-site"}));

  // Remove: back to plain text; the next start needs no master password.
  app.dialogs.clear();
  model = open();
  model.save_passwords_mode = 1;
  EXPECT_TRUE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
  // An empty new password with mode 1 removes the lock. The current one is still needed, because
  // the saved passwords have to be decrypted before they can be kept as plain text.
  gui_master_password_change_reply(app.documents, app.services, app.workspace, app.dialogs,
                                   "second master", "", 1);
  EXPECT_EQ(get(*app.services.options, OptionId::MasterPasswordEncryptor), "");
  EXPECT_EQ(reload_passwords(std::nullopt), (std::vector<std::string>{"s3cret-site"}));
  auto reloaded = core::options_store_new();
  ASSERT_TRUE(storage::settings_load(*reloaded));
  EXPECT_EQ(get(*reloaded, OptionId::MasterPasswordEncryptor), "");
  EXPECT_EQ(get(*reloaded, OptionId::SavePasswords), "1");
  // The way of keeping them was chosen here: the queue and the recent servers keep passwords
  // too, as the sites do.
  EXPECT_EQ(get(*reloaded, OptionId::PromptPasswordSave), "1");
}

// A change of how passwords are kept rewrites every file that keeps them, and its backup: the
// queue's sign-ins move to the new master password with the sites', and no copy keeps the
// Base64 passwords or an older key.
TEST_F(SettingsAppTest, AChangeOfHowPasswordsAreKeptRewritesEveryFileAndItsBackup) {
  app.workspace.queue = queue::queue_manager_new(app.services.options, {});
  // A copy of the saved site with another host and password. The sites, the queue and the recent
  // servers each get a password of their own, so a leftover found in the folder tells which file
  // it came from.
  core::Site other = core::site_clone(*storage::sites_flatten(app.documents.sites.own_sites)[0]);
  other.server.host = "queued.example.org";
  other.credentials.password = "s3cret-queued";
  queue::QueueItem item;
  item.local_path = (dir.path() / "a.bin").string();
  item.remote_path = *core::server_path_parse("/pub", core::ServerType::Unix);
  item.remote_name = "a.bin";
  queue::queue_add_item(app.workspace.queue, "", other.server, other.credentials, item);
  other.server.host = "recent.example.org";
  other.credentials.password = "s3cret-recent";
  app.documents.recent_servers.push_back(other);
  // Kept as plain text so far, by two saves: every file and its backup hold Base64 passwords.
  core::options_set_int(*app.services.options, OptionId::PromptPasswordSave, 1);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        storage::sites_save(app.documents.sites, *app.services.login, *app.services.options));
    ASSERT_TRUE(storage::recent_servers_save(app.documents.recent_servers, *app.services.login,
                                             *app.services.options));
    ASSERT_TRUE(queue::queue_save_file(app.workspace.queue, *app.services.login));
  }
  // Reads every file in the folder afresh at each call, with its name in front. Searching this
  // text also covers backups and files that the test doesn't name.
  const auto folder_text = [&] {
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      text += entry.path().filename().string() + ":\n" + test::read_file(entry.path()) + "\n";
    }
    return text;
  };
  // Looks the value up at each call, because it changes with every new master password.
  const auto verifier = [&] {
    return get(*app.services.options, OptionId::MasterPasswordEncryptor);
  };
  // What each file and its backup keep encrypted opens with this master password only.
  const auto queue_opens_with = [&](const std::string& master) {
    // The backup is held to the same test as the file: a copy that still opened with an older
    // password would defeat the change.
    for (const std::string name : {"queue.xml", "queue.xml.bak"}) {
      auto root = storage::xml_load_file(dir.path() / name);
      ASSERT_TRUE(root) << name;
      auto [groups, dropped] = storage::queue_read_item(*root);
      ASSERT_EQ(groups.size(), 1u) << name;
      auto options = core::options_store_new();
      // The lock gets the running state's verifier in a store of its own, so the check doesn't
      // depend on a key the state already has open. A failed ASSERT leaves this lambda, not the
      // whole test.
      core::options_set_string(*options, OptionId::MasterPasswordEncryptor, verifier());
      storage::LoginStore lock(options);
      ASSERT_TRUE(storage::login_verify_master_password(lock, master));
      core::Site& site = groups[0].site;
      ASSERT_TRUE(storage::login_decrypt_with_key(lock, site.server, site.credentials)) << name;
      EXPECT_EQ(site.credentials.password, "s3cret-queued") << name;
    }
  };

  SettingsModel model = open();
  model.save_passwords_mode = 2;
  model.new_master_password = model.repeat_master_password = "first master";
  EXPECT_TRUE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
  std::string text = folder_text();
  for (const char* base64 : {"czNjcmV0LXNpdGU=", "czNjcmV0LXF1ZXVlZA==", "czNjcmV0LXJlY2VudA=="}) {
    EXPECT_EQ(text.find(base64), std::string::npos) << base64 << "\n" << text;
  }
  queue_opens_with("first master");

  // Kept for the search after the change: the old verifier must not be found in any file,
  // settings.xml and the backups included.
  const std::string first_verifier = verifier();
  model = open();
  // The mode isn't set here, since the reopened model already has 2 from the store.
  model.new_master_password = model.repeat_master_password = "second master";
  EXPECT_TRUE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
  gui_master_password_change_reply(app.documents, app.services, app.workspace, app.dialogs,
                                   "first master", "second master", 2);
  queue_opens_with("second master");
  EXPECT_EQ(folder_text().find(first_verifier), std::string::npos);

  // Forgotten: no copy keeps anything encrypted, the queue's sign-in included.
  app.dialogs.clear();
  gui_erase_saved_passwords(app.documents, app.services, app.workspace, app.dialogs);
  EXPECT_TRUE(app.dialogs.empty());
  text = folder_text();
  // The search covers the names of the files as well as their contents, in every file of the
  // folder.
  EXPECT_EQ(text.find("crypt"), std::string::npos) << text;
}

TEST_F(SettingsAppTest, SettingsFileIsWrittenBeforeTheSitesFileItLocks) {
  // The sites file cannot be written (its temporary name is taken by a folder): the new
  // verifier and mode are already on disk, and the failure is reported.
  fs::create_directories(dir.path() / "sites.xml~");
  SettingsModel model = open();
  model.save_passwords_mode = 2;
  model.new_master_password = model.repeat_master_password = "first master";
  // The save still counts as done, because the settings were written. The failure of the sites
  // file is told in a dialog of its own.
  EXPECT_TRUE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs.back()->title(), "Sites");
  auto reloaded = core::options_store_new();
  ASSERT_TRUE(storage::settings_load(*reloaded));
  EXPECT_EQ(get(*reloaded, OptionId::SavePasswords), "2");
  // The verifier on disk must be the one in memory, and the check below rules out that they match
  // by both being empty.
  EXPECT_EQ(get(*reloaded, OptionId::MasterPasswordEncryptor),
            get(*app.services.options, OptionId::MasterPasswordEncryptor));
  EXPECT_NE(get(*reloaded, OptionId::MasterPasswordEncryptor), "");
}

// A master-password change whose sites.xml write fails says which file and that it is tried
// again; no copy of it keeps the old key meanwhile, and the quit writes it.
TEST_F(SettingsAppTest, AReencryptionThatCannotWriteAFileNamesItAndLeavesNoCopyUnderTheOldKey) {
  SettingsModel model = open();
  model.save_passwords_mode = 2;
  model.new_master_password = model.repeat_master_password = "first master";
  ASSERT_TRUE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
  gui_save_sites(app.documents, app.services, app.dialogs);  // sites.xml.bak under it too
  ASSERT_TRUE(app.dialogs.empty());
  const std::string first = get(*app.services.options, OptionId::MasterPasswordEncryptor);
  // The option holds the salt, a colon and the rest. With "abc:def" the text searched for would be
  // salt="abc", the form in which the files name the key they were encrypted under.
  const std::string first_salt = "salt=\"" + first.substr(0, first.find(':')) + "\"";
  // Makes sure that the old salt really is in the backup. Without this, the later checks that it
  // is gone could pass without showing anything.
  ASSERT_NE(test::read_file(dir.path() / "sites.xml.bak").find(first_salt), std::string::npos);

  // A folder takes the place of the temporary file, and the one inside it keeps it from being
  // empty, so it can't simply be removed to make room.
  fs::create_directories(dir.path() / "sites.xml~" / "in-the-way");
  gui_master_password_change_reply(app.documents, app.services, app.workspace, app.dialogs,
                                   "first master", "second master", 2);
  ASSERT_EQ(app.dialogs.size(), 1u);
  const auto* box = dynamic_cast<const MessageBox*>(app.dialogs.back().get());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->title(), "Sites");
  EXPECT_EQ(box->message(),
            "Could not write " + (dir.path() / "sites.xml").string() +
                ". Until it can be written, it keeps its passwords as they were kept before this "
                "change. Quillon tries again the next time it saves the file, and when it quits.");
  // Only the file that could not be written still has the old key; its backup has the new one.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // Passes over the blocking folder, which can't be read as a file, and the one file that is
    // expected to have the old key.
    if (!entry.is_regular_file() || entry.path().filename() == "sites.xml") continue;
    EXPECT_EQ(test::read_file(entry.path()).find(first_salt), std::string::npos)
        << entry.path().filename();
  }
  EXPECT_NE(test::read_file(dir.path() / "sites.xml").find(first_salt), std::string::npos);

  app.dialogs.clear();
  fs::remove_all(dir.path() / "sites.xml~");
  // The fixture makes no queue, and saving the state as on quitting takes in the workspace that
  // holds it.
  app.workspace.queue = queue::queue_manager_new(app.services.options, {});
  // Each step reports its own file, so a failure here names the file and its error.
  for (const SaveStep& step : gui_save_state(app.services, app.documents, app.workspace)) {
    EXPECT_EQ(step.outcome, SaveStep::Outcome::Saved) << step.file << ": " << step.error;
  }
  EXPECT_EQ(reload_passwords("second master"), (std::vector<std::string>{"s3cret-site"}));
  // The blocking folder is gone, so every entry can be read, and sites.xml is no longer an
  // exception.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(test::read_file(entry.path()).find(first_salt), std::string::npos)
        << entry.path().filename();
  }
}

TEST_F(SettingsAppTest, AFailedSettingsWriteStopsTheSitesFromBeingReencrypted) {
  // settings.xml cannot be written (its temporary name is taken by a folder that is not
  // empty): a new master password leaves the sites file alone.
  const fs::path blocker = dir.path() / "settings.xml~";
  fs::create_directories(blocker / "x");
  SettingsModel model = open();
  model.save_passwords_mode = 2;
  model.new_master_password = model.repeat_master_password = "first master";
  EXPECT_TRUE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
  ASSERT_FALSE(app.dialogs.empty());
  EXPECT_EQ(app.dialogs.back()->title(), "Settings");
  // Without its verifier on disk the new key would be lost at the next start, and sites encrypted
  // under it could not be opened. So the sites wait until settings.xml has been written.
  EXPECT_FALSE(fs::exists(dir.path() / "sites.xml"));

  // Written once the folder is gone; a later change that cannot write settings.xml keeps the
  // sites file under the key on disk.
  app.dialogs.clear();
  fs::remove_all(blocker);
  // The first master password is still in force in memory after the failed save, so this writes
  // the settings and the sites without asking for it again.
  gui_rewrite_secret_files(app.documents, app.services, app.workspace, app.dialogs);
  EXPECT_TRUE(app.dialogs.empty());
  EXPECT_EQ(reload_passwords("first master"), (std::vector<std::string>{"s3cret-site"}));
  // Compared in full after the second failed write: any rewrite, even under the old key, would
  // most likely show up as a difference.
  const std::string sites_before = test::read_file(dir.path() / "sites.xml");
  fs::create_directories(blocker / "x");
  gui_master_password_change_reply(app.documents, app.services, app.workspace, app.dialogs,
                                   "first master", "second master", 2);
  ASSERT_FALSE(app.dialogs.empty());
  EXPECT_EQ(app.dialogs.back()->title(), "Settings");
  EXPECT_EQ(test::read_file(dir.path() / "sites.xml"), sites_before);
  fs::remove_all(blocker);
  // The settings file on disk still has the first verifier and the sites file is unchanged, so the
  // two belong together and the first password opens them.
  EXPECT_EQ(reload_passwords("first master"), (std::vector<std::string>{"s3cret-site"}));
}

TEST_F(SettingsAppTest, ALockSetFromTheOfferSurvivesAKillBeforeTheExitSave) {
  // The child takes the offer "Keep them, locked" and is killed at once, before any save at
  // the end of the run: what it left on disk must open with the lock password.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child works on its own copy of the state and shares just the files with the parent.
  // Leaving by SIGKILL or _exit runs no destructors, so it saves nothing on the way out and
  // doesn't remove the folder the parent is about to read.
  if (child == 0) {
    LockSetupModel model;
    model.choice = 2;
    model.first = model.second = "lock password";
    // Exit code 1 means that the lock could not be set, which the parent tells apart from the kill
    // it expects.
    if (!lock_setup_done(app.documents, app.services, app.workspace, app.dialogs, model))
      ::_exit(1);
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The signal must be SIGKILL. A normal exit would mean that taking the offer had failed, and the
  // check of the files would then mislead.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(reload_passwords("lock password"), (std::vector<std::string>{"s3cret-site"}));
  EXPECT_EQ(test::read_file(dir.path() / "sites.xml").find("czNjcmV0LXNpdGU="), std::string::npos);
}

TEST_F(SettingsAppTest, NeverKeepDropsPasswordsFromTheSitesFile) {
  SettingsModel model = open();
  model.save_passwords_mode = 0;
  EXPECT_TRUE(settings_save_run(app.documents, app.services, app.workspace, app.dialogs, model));
  EXPECT_EQ(get(*app.services.options, OptionId::SavePasswords), "0");
  // The site itself is kept: the list has one entry, and its password is empty.
  EXPECT_EQ(reload_passwords(std::nullopt), (std::vector<std::string>{""}));
}

// --- Headless frames -------------------------------------------------------------------------

struct SettingsFramesTest : SettingsAppTest {
  HeadlessFrames window{{1100, 760}};
  // Owned by app.dialogs. It dangles once that list is cleared, until open_window points it at a
  // new window.
  SettingsDialog* dialog = nullptr;
  // Set once the window has answered, after which the scene stops drawing it. open_window doesn't
  // reset it, so a test that opens another window after an answer has to.
  bool done = false;
  FrameScene scene;

  // Opens the window as the program does, then finds it as the last dialog of the list. The scene
  // draws this window alone, so a message box or picker on top of it doesn't take its clicks.
  void open_window(std::string page = "") {
    settings_dialog_new(app.services.options, app.dialogs, std::move(page));
    dialog = dynamic_cast<SettingsDialog*>(app.dialogs.back().get());
    ASSERT_NE(dialog, nullptr);
    scene = ui_scene([this](Ui& ui) {
      if (!done && dialog != nullptr) done = dialog->show(ui, app);
    });
  }
  // A label that isn't found fails the test and gives an empty record, so the caller can read a
  // field of the result without checking a pointer.
  const WidgetRecord& find(std::string_view label) {
    const WidgetRecord* record = window.probe().find(label);
    EXPECT_NE(record, nullptr) << label;
    static const WidgetRecord kNone;
    return record != nullptr ? *record : kNone;
  }
};

TEST_F(SettingsFramesTest, EveryPageDrawsItsCardsInBothThemes) {
  // One label each page must show, beside its title.
  const std::vector<std::string> rows = {"Zoom",
                                         "Pick up where you left off (tabs and connections)",
                                         "Names",
                                         "Preview",
                                         "Pause between",
                                         "Send keep-alives so servers don't hang up",
                                         "Stay within a port range",
                                         "Type",
                                         "Add key\xE2\x80\xA6",
                                         "Downloads at most",
                                         "Files with no extension",
                                         "Downloading",
                                         "Use it for every file",
                                         "Fall back to your system's choice when no rule matches",
                                         "Keep them, encrypted",
                                         "Rotate at"};
  for (const char* theme : {"dark", "light"}) {
    core::options_set_string(*app.services.options, OptionId::Theme, theme);
    // The window's context is made current first, as the appearance is applied to whichever one is
    // current.
    window.gui().make_current();
    gui_apply_appearance(*app.services.options);
    open_window();
    // The loop goes through every page of the table, so a new page needs an entry of its own in
    // the list of labels above.
    for (std::uint8_t page = 0; page < kSettingsPageCount; ++page) {
      dialog->model().page = page;
      window.run(scene);
      const SettingsPage& info = settings_pages()[page];
      // Asks for the role as well, because a page's title may also be drawn on the page itself.
      const WidgetRecord* nav = window.probe().find(info.title, WidgetRole::NavItem);
      EXPECT_TRUE(nav != nullptr && nav->selected) << info.title;
      // The page is an 8-bit number, which a stream would print as a character without the
      // conversion.
      EXPECT_NE(window.probe().find(rows[page]), nullptr) << theme << " page " << int(page);
    }
    app.dialogs.clear();
  }
}

TEST_F(SettingsFramesTest, RowsShowStoredValuesReadWithinTheirRanges) {
  struct Case {
    OptionId option;
    std::string stored;
    std::uint8_t page;
    std::string label;  // the widget expected to show the value
    bool selected;      // for segments and tiles: whether that one is highlighted
  };
  // Stored values need not be ones the window offers. A theme must match exactly, so "Light"
  // doesn't highlight "Light", while an empty theme highlights "Dark". Layout 2 highlights neither
  // of the two tiles checked. For drop-downs the label alone tells, so their last field is false.
  const std::vector<Case> cases = {
      {OptionId::AsciiBinaryMode, "7", kPageTextBinary, "Leave as is (binary)", true},
      {OptionId::FilePaneLayout, "2", kPageAppearance, "Side by side", false},
      {OptionId::FilePaneLayout, "2", kPageAppearance, "Stacked, tree above", false},
      {OptionId::FilePaneLayout, "3", kPageAppearance, "Stacked, tree above", true},
      {OptionId::PasvReplyFallbackMode, "2", kPageFtpData, "Fall back to active", false},
      {OptionId::Theme, "dark", kPageAppearance, "Dark", true},
      {OptionId::Theme, "", kPageAppearance, "Dark", true},
      {OptionId::Theme, "Light", kPageAppearance, "Light", false},
      {OptionId::Theme, "system", kPageAppearance, "Match system", true},
      // Drop-downs show the entry their face names.
      {OptionId::FileExistsActionDownload, "6", kPageConflicts, "Replace if the size differs",
       false},
      {OptionId::FileExistsActionUpload, "9", kPageConflicts,
       "Replace if the size differs or the source is newer", false},
      {OptionId::FileExistsActionUpload, "junk", kPageConflicts, "Ask me", false},
      {OptionId::LoggingDebugLevel, "7", kPageDiagnostics, "Everything (debug)", false},
      {OptionId::MessagelogPosition, "-4", kPageAppearance, "Strip above the file panes", false},
  };
  for (const Case& c : cases) {
    app.dialogs.clear();
    done = false;
    // Set before the window opens, since the model copies the store at that moment.
    core::options_set_string(*app.services.options, c.option, c.stored);
    open_window();
    dialog->model().page = c.page;
    window.run(scene);
    const WidgetRecord* record = window.probe().find(c.label);
    ASSERT_NE(record, nullptr) << c.label << " for " << c.stored;
    EXPECT_EQ(record->selected, c.selected) << c.label << " for " << c.stored;
    // Showing a value never writes it.
    EXPECT_EQ(get(*dialog->model().working, c.option), c.stored);
  }

  // "Pick up where you left off" is ticked only by 2 and writes 2 or 0, never 1.
  core::options_set_string(*app.services.options, OptionId::StartupAction, "1");
  app.dialogs.clear();
  done = false;
  open_window("Startup and windows");
  const std::string resume = "Pick up where you left off (tabs and connections)";
  window.run(scene);
  EXPECT_FALSE(find(resume).selected);
  ASSERT_TRUE(window.click(resume, scene));
  EXPECT_EQ(get(*dialog->model().working, OptionId::StartupAction), "2");
  ASSERT_TRUE(window.click(resume, scene));
  EXPECT_EQ(get(*dialog->model().working, OptionId::StartupAction), "0");
}

TEST_F(SettingsFramesTest, LockedRowsAreGreyedAndDependentRowsFollowTheirSwitch) {
  // Both locks are set before opening, so the rows are greyed from the first frame.
  core::options_set_locked(*app.services.options, OptionId::Timeout, "30");
  core::options_set_locked(*app.services.options, OptionId::TimeFormat, "1");
  open_window("Connection");
  window.run(scene);
  EXPECT_FALSE(find("Timeout").enabled);
  EXPECT_TRUE(find("Attempts").enabled);
  dialog->model().page = kPageDatesSizes;
  window.run(scene);
  // One locked format greys the whole "Timestamps" card, the "Date" row included.
  EXPECT_FALSE(find("Format codes\xE2\x80\xA6").enabled);
  EXPECT_TRUE(find("Separate thousands").enabled);
  dialog->model().page = kPageThroughput;
  window.run(scene);
  // These rows are greyed for another reason: nothing is locked, but "Cap bandwidth" is off, and
  // they depend on it.
  EXPECT_FALSE(find("Download").enabled);
  EXPECT_FALSE(find("Relaxed").enabled);
  ASSERT_TRUE(window.click("Cap bandwidth", scene));
  // One more frame, so that the records show the rows as drawn after the switch was turned on.
  window.run(scene);
  EXPECT_TRUE(find("Download").enabled);
  EXPECT_EQ(get(*dialog->model().working, OptionId::EnableSpeedLimits), "1");
  // The click changed the working copy; the store waits for "Save".
  EXPECT_EQ(get(*app.services.options, OptionId::EnableSpeedLimits), "0");
}

TEST_F(SettingsFramesTest, CardsWriteTheWorkingCopyAndCancelDropsIt) {
  open_window("Proxies");
  window.run(scene);
  // With no proxy chosen its rows aren't drawn at all, unlike the greyed rows of a switched-off
  // limit.
  EXPECT_EQ(window.probe().find("Host"), nullptr);
  ASSERT_TRUE(window.click("HTTP", scene));
  window.run(scene);
  EXPECT_NE(window.probe().find("Host"), nullptr);
  EXPECT_NE(window.probe().find("Password"), nullptr);
  ASSERT_TRUE(window.click("Script", scene));
  window.run(scene);
  EXPECT_NE(window.probe().find("FTP Proxy login sequence"), nullptr);

  dialog->model().page = kPageAppearance;
  // The role tells the theme tile from other widgets that may have the same label.
  ASSERT_TRUE(window.click("Light", scene, WidgetRole::Button));
  EXPECT_EQ(get(*dialog->model().working, OptionId::Theme), "light");
  dialog->model().page = kPageFileLists;
  ASSERT_TRUE(window.click("Edit", scene));
  EXPECT_EQ(get(*dialog->model().working, OptionId::FileDoubleclickAction), "1");
  dialog->model().page = kPageSshKeys;
  window.run(scene);
  EXPECT_NE(window.probe().find("Nothing here yet"), nullptr);
  // The key list is empty, so there is nothing to remove.
  EXPECT_FALSE(find("Remove").enabled);
  dialog->model().page = kPageDatesSizes;
  ASSERT_TRUE(window.click("Format codes\xE2\x80\xA6", scene));
  // The help opens as a second dialog over the settings window. It is popped below so that the
  // settings window is the last one again.
  ASSERT_EQ(app.dialogs.size(), 2u);
  EXPECT_EQ(app.dialogs.back()->title(), "Date and time codes");
  app.dialogs.pop_back();

  ASSERT_TRUE(window.click("Cancel", scene, WidgetRole::Button));
  // "Cancel" ends the window like "Save" does, but the store keeps its defaults for what was
  // edited and no file is written.
  EXPECT_TRUE(done);
  EXPECT_EQ(get(*app.services.options, OptionId::Theme), "default");
  EXPECT_EQ(get(*app.services.options, OptionId::ProxyType), "0");
  EXPECT_FALSE(fs::exists(dir.path() / "settings.xml"));
}

// A number row takes typing after one click, as a text field does; ticking "Cap bandwidth" caps
// only a direction given a rate.
TEST_F(SettingsFramesTest, ANumberRowTakesTypingAfterOneClick) {
  // One click, then typing with no second click or selecting first. The frames in between let the
  // field take the keyboard, then the text; Enter ends the edit, and the new value must replace
  // the old one rather than be added to it.
  const auto click_and_type = [&](std::string_view row, std::string_view text) {
    ASSERT_TRUE(window.click(row, scene, WidgetRole::TextField));
    window.run(scene);
    window.type(text);
    window.run(scene);
    window.press({Key::Enter});
    window.run(scene, 2);
  };
  open_window("Connection");
  window.run(scene);
  click_and_type("Timeout", "45");
  EXPECT_EQ(get(*dialog->model().working, OptionId::Timeout), "45");

  dialog->model().page = kPageThroughput;
  window.run(scene);
  ASSERT_TRUE(window.click("Cap bandwidth", scene));
  click_and_type("Download", "20000");
  EXPECT_EQ(get(*dialog->model().working, OptionId::EnableSpeedLimits), "1");
  EXPECT_EQ(get(*dialog->model().working, OptionId::SpeedlimitInbound), "20000");
  EXPECT_EQ(get(*dialog->model().working, OptionId::SpeedlimitOutbound), "0");  // uncapped
}

// The filter field takes the keyboard when the window opens, once: after a click elsewhere,
// typing no longer reaches it.
TEST_F(SettingsFramesTest, FilterFieldTakesTheKeyboardOnlyOnTheFirstFrame) {
  open_window();
  // The frames run before anything is typed, so the field already has the keyboard when "prox"
  // arrives, without a click.
  window.run(scene, 2);
  window.type("prox");
  window.run(scene);
  EXPECT_EQ(dialog->model().page_filter, "prox");
  // "prox" still lists this page, so its entry can be clicked while the filter is in place.
  ASSERT_TRUE(window.click("Proxies", scene, WidgetRole::NavItem));
  window.run(scene, 2);
  window.type("y");
  window.run(scene);
  EXPECT_EQ(dialog->model().page_filter, "prox");
  EXPECT_EQ(dialog->model().page, kPageProxies);
}

TEST_F(SettingsFramesTest, SaveRefusesOnTheFailingPageThenSavesAfterTheFix) {
  open_window();
  // A proxy type with no host and no port, which the check refuses on the proxy page.
  core::options_set_string(*dialog->model().working, OptionId::ProxyType, "1");
  // This filter doesn't list the proxy page, so the refusal has to clear it for the user to see
  // where the fault is.
  dialog->model().page_filter = "editor";
  ASSERT_TRUE(window.click("Save", scene, WidgetRole::PrimaryButton));
  EXPECT_FALSE(done);
  EXPECT_EQ(dialog->model().page, kPageProxies);
  EXPECT_EQ(dialog->model().page_filter, "");
  // The settings window and the message over it.
  ASSERT_EQ(app.dialogs.size(), 2u);
  EXPECT_EQ(app.dialogs.back()->title(), "Can't save yet");
  app.dialogs.pop_back();
  window.run(scene);
  ASSERT_NE(window.probe().find("Proxies", WidgetRole::NavItem), nullptr);
  EXPECT_TRUE(window.probe().find("Proxies", WidgetRole::NavItem)->selected);
  core::options_set_string(*dialog->model().working, OptionId::ProxyHost, "proxy.lan");
  core::options_set_string(*dialog->model().working, OptionId::ProxyPort, "8080");
  ASSERT_TRUE(window.click("Save", scene, WidgetRole::PrimaryButton));
  // The same window saves after the fix, so the refusal left the rest of the working copy usable.
  EXPECT_TRUE(done);
  EXPECT_EQ(get(*app.services.options, OptionId::ProxyHost), "proxy.lan");
  EXPECT_TRUE(fs::exists(dir.path() / "settings.xml"));
}

TEST_F(SettingsFramesTest, KioskModeGreysThePasswordCardsBehindANotice) {
  const std::vector<std::tuple<std::string, bool, bool, bool>> cases = {
      // kiosk value, lock "Save passwords", notice shown, tiles usable
      {"1", false, true, false},
      {"2", false, false, true},
      {"0", true, false, false},
  };
  // All cases use one store, and a lock set in it stays. The case that locks the option therefore
  // comes last; earlier it would grey the tiles of the cases after it.
  for (const auto& [kiosk, lock, notice, usable] : cases) {
    app.dialogs.clear();
    done = false;
    core::options_set_string(*app.services.options, OptionId::KioskMode, kiosk);
    if (lock) core::options_set_locked(*app.services.options, OptionId::SavePasswords, "1");
    open_window("Passwords");
    window.run(scene);
    EXPECT_EQ(
        window.probe().find("Password saving is switched off by your administrator.") != nullptr,
        notice)
        << kiosk;
    EXPECT_EQ(find("Keep them, encrypted").enabled, usable) << kiosk;
    // The fields for a new password appear once the encrypted mode is chosen, not before.
    EXPECT_EQ(window.probe().find("New password"), nullptr);
    if (usable) {
      ASSERT_TRUE(window.click("Keep them, encrypted", scene, WidgetRole::Button));
      window.run(scene);
      EXPECT_EQ(dialog->model().save_passwords_mode, 2);
      EXPECT_NE(window.probe().find("New password"), nullptr);
      // No master password is set yet, so the hint about keeping the current one has no place
      // here.
      EXPECT_EQ(window.probe().find("Leave both empty to keep your current one."), nullptr);
    }
  }
}

TEST_F(SettingsFramesTest, AddKeyAnswersThroughThePickerIntoTheWorkingCopy) {
  fs::create_directories(dir.path() / "keys");
  std::ofstream(dir.path() / "keys" / "id.pem") << "key";
  // The home folder is set before the picker opens, and the picker then lists the key file in it.
  test::EnvGuard home{"HOME", (dir.path() / "keys").c_str()};
  open_window("SSH keys");
  // Cancelling comes first, while the list is still empty, so an answer that wrongly added
  // something would be seen.
  for (const bool cancel : {true, false}) {
    ASSERT_TRUE(window.click("Add key\xE2\x80\xA6", scene));
    ASSERT_EQ(app.dialogs.size(), 2u);
    AppDialog* picker = app.dialogs.back().get();
    EXPECT_EQ(picker->title(), "Add key");
    bool answered = false;
    // A scene of its own that draws the picker and not the settings window. Once the picker has
    // answered, the test on the left stops it from being shown again.
    const FrameScene picker_scene =
        ui_scene([&](Ui& ui) { answered = answered || picker->show(ui, app); });
    if (cancel) {
      ASSERT_TRUE(window.click("Cancel", picker_scene, WidgetRole::Button));
    } else {
      ASSERT_TRUE(window.click("id.pem", picker_scene));
      ASSERT_TRUE(window.click("Open", picker_scene, WidgetRole::PrimaryButton));
    }
    EXPECT_TRUE(answered);
    // The scene doesn't take dialogs off the list, so the answered picker is removed here, before
    // the next pass expects two dialogs again.
    app.dialogs.pop_back();
    EXPECT_EQ(get(*dialog->model().working, OptionId::SftpKeyfiles),
              cancel ? "" : (dir.path() / "keys" / "id.pem").string());
  }
  // Draws the settings window again, to show that the key picked in the other dialog turns up in
  // its list.
  window.run(scene);
  EXPECT_NE(window.probe().find((dir.path() / "keys" / "id.pem").string()), nullptr);
}

}  // namespace
}  // namespace quillon::gui
