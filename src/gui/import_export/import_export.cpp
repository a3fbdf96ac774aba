/*
 * Writes sites, preferences, queued transfers and filter rules into one XML file and brings such a
 * file back in. An export is built in memory, checked for secrets, confirmed if it holds some, and
 * only then given a path and written. An import loads the file, offers the sections found, applies
 * what needs no question and returns the rest in an ImportResult. Chained yes/no windows then
 * settle the held-back options, site addresses and transfers one answer at a time. Their handlers
 * own copies of what they need, because they run after the call that opened them has returned.
 */
#include "gui/import_export/import_export.hpp"

#include <imgui.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "core/descriptors.hpp"
#include "core/protocol.hpp"
#include "core/unicode.hpp"
#include "gui/app_command.hpp"
#include "gui/diag_log.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/file_picker.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/settings/settings_window.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/parts_dialog.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "gui/widgets/ui.hpp"
#include "platform/platform_name.hpp"
#include "queue/manager.hpp"
#include "queue/persist.hpp"
#include "storage/filters.hpp"
#include "storage/login.hpp"
#include "storage/paths.hpp"
#include "storage/queue_file.hpp"
#include "storage/sealed_option.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"

namespace quillon::gui {

namespace fs = std::filesystem;
using core::OptionId;
using storage::XmlElement;

namespace {

std::vector<FileTypeFilter> xml_filters() { return {FileTypeFilter{"XML files", {"xml"}}}; }

// A site's password, a secret site parameter or a secret option, each non-empty. Only an
// item encrypted under the master password ("crypt") is not in clear.
bool holds_secret(const XmlElement& element) {
  // An element without text holds nothing to protect, so an empty "Pass" raises no warning.
  if (element.text().value_or(std::string()).empty()) return false;
  if (element.name == "Pass") return true;
  const std::string* name = element.attribute("name");
  if (element.name == "Parameter") {
    const std::string* encoding = element.attribute("encoding");
    return encoding != nullptr && (*encoding == "base64" || *encoding == "crypt");
  }
  return element.name == "Setting" && name != nullptr &&
         storage::is_secret_option(core::options_id_from_name(*name));
}

// Walks the whole subtree and only ever sets flags, so one readable secret is enough to mark the
// result. A file with one "crypt" password and one "base64" password ends with both any and clear
// true.
void find_passwords(const XmlElement& element, ExportPasswords& found) {
  if (holds_secret(element)) {
    found.any = true;
    const std::string* encoding = element.attribute("encoding");
    // A secret without an encoding attribute counts as readable too.
    if (encoding == nullptr || *encoding != "crypt") found.clear = true;
  }
  for (const XmlElement* child : element.child_elements()) find_passwords(*child, found);
}

}  // namespace

// Builds the export tree in memory and writes no file. The numbers used on ticked must follow the
// order of kExportSections, because the dialog ties each tick box to the section at the same
// position: sites, preferences, queue, filters.
XmlElement export_build(const ExportDialogState& state, const UserDocuments& documents,
                        const AppServices& services, const Workspace& workspace) {
  XmlElement root = storage::xml_new_root();
  root.set_attribute("platform", std::string(platform::kPlatformName));
  const core::Options& options = *services.options;
  const storage::LoginStore& login = *services.login;
  if (state.ticked[0]) {
    XmlElement& servers = root.append_child("Servers");
    storage::sites_write_tree(servers, documents.sites.own_sites, login, options);
  }
  if (state.ticked[1]) root.append_child(storage::settings_write_element(options, &login));
  if (state.ticked[2]) {
    root.append_child(
        storage::queue_write_element(queue::queue_saved_groups(workspace.queue), login, options));
  }
  if (state.ticked[3]) {
    XmlElement filters = storage::filters_write_filters(documents.filters.filters);
    // Only the definitions travel: the sets and the current set stay with this computer.
    std::erase_if(filters.children, [](const storage::XmlNode& node) {
      return node.kind == storage::XmlNodeKind::Element && node.element.name == "Sets";
    });
    root.append_child(std::move(filters));
  }
  return root;
}

// Works on any element: an export passes the whole document, while an import passes one section at
// a time to learn whether the ticked ones bring readable secrets.
ExportPasswords export_passwords(const XmlElement& root) {
  ExportPasswords found;
  find_passwords(root, found);
  return found;
}

// An empty text means there is nothing to ask, and start_export then goes straight to the file
// picker. When readable and encrypted secrets are mixed, the stronger wording wins.
std::string export_password_warning(const ExportPasswords& passwords) {
  if (!passwords.any) return {};
  if (passwords.clear) {
    return "This export holds saved passwords or other secrets. No master password protects "
           "them, so they are written in a form anyone who gets the file can read.\nExport them "
           "anyway?";
  }
  return "This export holds saved passwords or other secrets, encrypted with your master "
         "password.\nExport them anyway?";
}

std::expected<void, std::string> export_write(const fs::path& path, const XmlElement& root) {
  if (auto saved = storage::xml_save_file(path, root); !saved) {
    return std::unexpected(storage::xml_file_error_text(saved.error()));
  }
  // The saver creates its files for the owner only; make sure of it for this file, which may
  // hold passwords and lies wherever the user chose.
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    return std::unexpected("Could not restrict access to " + path.string() + ".");
  }
  return {};
}

// The choices follow the order of kExportSections, whatever the order in the file, and
// import_apply later works through them in that same order. A section that is absent gets no
// choice, so an empty result means the file has nothing to import.
std::vector<ImportChoice> import_choices(const XmlElement& root) {
  std::vector<ImportChoice> choices;
  for (const ExportSection& section : kExportSections) {
    if (root.first_child(section.element) != nullptr) {
      choices.push_back(
          ImportChoice{std::string(section.label), std::string(section.element), true});
    }
  }
  return choices;
}

// True for a file that lies directly in the settings folder; one in a subfolder of it does not
// count. With a settings folder of /cfg, a link /tmp/a.xml to /cfg/b.xml resolves to the folder
// /cfg and is recognised.
bool import_is_own_file(const fs::path& file, const fs::path& config_dir) {
  // A path that cannot be resolved, such as one that does not exist, is compared as it was given
  // instead of ending the test.
  const auto resolved = [](const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    return ec ? path : out;
  };
  // A link to one of the program's files counts as that file.
  const fs::path target = resolved(fs::absolute(file));
  const fs::path folder = resolved(target.parent_path());
  return path_eq_components(folder.string(), resolved(config_dir).string());
}

// Sorts options by what an imported value could bring about. An option that is not listed falls to
// None and is imported without a question, so a new option that starts programs, names files or
// servers, or affects how passwords are kept has to be added here.
ImportRisk option_import_risk(OptionId id) {
  switch (id) {
    case OptionId::QueueCompletionCommand:
    case OptionId::DefaultEditor:
    case OptionId::CustomFileAssociations:
      return ImportRisk::Program;
    case OptionId::LoggingFile:
    case OptionId::LoggingRawListing:
    case OptionId::SftpKeyfiles:
    case OptionId::DefaultLocalDirectory:
    case OptionId::LastLocalDirectory:
    case OptionId::CacheDirectory:
    case OptionId::ConfigLocation:
      return ImportRisk::File;
    case OptionId::ExternalIp:
    case OptionId::ExternalAddressResolver:
    case OptionId::FtpProxyType:
    case OptionId::FtpProxyHost:
    case OptionId::FtpProxyLoginSequence:
    case OptionId::ProxyType:
    case OptionId::ProxyHost:
      return ImportRisk::Host;
    case OptionId::SavePasswords:
    case OptionId::PromptPasswordSave:
    case OptionId::KioskMode:
      return ImportRisk::Secrets;
    default:
      return ImportRisk::None;
  }
}

// Splits the file's settings into those to apply at once and those to ask about, without changing
// any option. File order is kept in both lists, so when a name occurs twice among the values to
// apply, the later one wins.
SettingsImportPlan settings_import_plan(const XmlElement& root, const core::Options& options) {
  SettingsImportPlan plan;
  const XmlElement* settings = root.first_child("Settings");
  if (settings == nullptr) return plan;
  for (const XmlElement* child : settings->children_named("Setting")) {
    const std::string* name = child->attribute("name");
    if (name == nullptr) continue;
    const OptionId id = core::options_id_from_name(*name);
    // Names this program does not know and options locked here are passed over silently.
    if (id == OptionId::Invalid || core::options_is_locked(options, id)) continue;
    // The master-password verifier belongs to this computer's saved passwords, and a value
    // encrypted under the exporting program's master password opens nowhere else.
    if (id == OptionId::MasterPasswordEncryptor) continue;
    if (const std::string* encoding = child->attribute("encoding");
        encoding && *encoding == "crypt") {
      continue;
    }
    // A setting without text is taken as an empty value, not skipped.
    std::string value = child->text().value_or(std::string());
    const ImportRisk risk = option_import_risk(id);
    // How passwords are kept is asked about for any change, back to the default included.
    const bool asked =
        risk == ImportRisk::Secrets ||
        (risk != ImportRisk::None && value != core::options_definition(id).default_value);
    // A value equal to the current one is never asked about, since accepting it changes nothing.
    // For example, a different editor command that is not the default goes to confirm, while the
    // default editor value goes to apply even if another is set now.
    if (asked && value != core::options_get_string(options, id)) {
      plan.confirm.emplace_back(id, std::move(value));
    } else {
      plan.apply.emplace_back(id, std::move(value));
    }
  }
  return plan;
}

namespace {

// The key a held-back host goes under, as the site fields' derive hooks name Server::host.
constexpr std::string_view kHostKey = "host";

// The site's host is the service's own: the same name in any case, a final "/" aside.
bool is_own_host(std::string_view host, std::string_view own) {
  host = core::trim_unicode_whitespace(host);
  while (host.ends_with('/')) host.remove_suffix(1);
  // A host left empty counts as the service's own, so nothing is held back for it. For an own host
  // of "files.example", the text " Files.Example/ " is trimmed to "Files.Example" and matches.
  return host.empty() || core::ascii_iequals(host, own);
}

}  // namespace

// Takes redirecting addresses out of the given sites and returns them with the way back to each
// site. The argument where is the index path of the first node and must not be empty, because its
// last number is advanced for each node. Starting from {5}, the second node is {6}, and if that is
// a folder its third child is {6, 2}.
std::vector<SiteAddressConfirm> import_hold_site_addresses(std::span<storage::SiteNode> nodes,
                                                           std::vector<std::size_t> where) {
  std::vector<SiteAddressConfirm> held;
  for (storage::SiteNode& node : nodes) {
    if (storage::SiteFolder* folder = node.folder()) {
      std::vector<std::size_t> inner = where;
      inner.push_back(0);
      auto more = import_hold_site_addresses(folder->children, std::move(inner));
      std::move(more.begin(), more.end(), std::back_inserter(held));
    } else if (core::Site* site = node.site()) {
      const core::ProtocolDescriptor& descriptor = core::protocol_descriptor(site->server.protocol);
      // A service's site names its host only to send the sign-in, its secrets or the requests
      // to a server other than the service's own: held back until the user confirms it.
      const std::string_view own_host = core::protocol_default_host(site->server.protocol);
      if (!own_host.empty() && !is_own_host(site->server.host, own_host)) {
        std::string label(descriptor.host_label.value_or("Host"));
        if (label.ends_with(':')) label.pop_back();
        // One exchange puts the service's own host into the site and hands the file's host to the
        // held entry, so the site is usable even if the user later says no.
        held.push_back({where, site->name, std::string(kHostKey), std::move(label),
                        std::exchange(site->server.host, std::string(own_host))});
      }
      for (const core::SiteField& field : descriptor.fields) {
        if (!field.redirects_service) continue;
        std::string value = core::server_get_extra_setting(site->server, field.key);
        // Blank values and the field's default redirect nothing, so they stay in place without a
        // question.
        if (core::trim_unicode_whitespace(value).empty() || value == field.default_value) continue;
        std::string label(field.label);
        if (label.ends_with(':')) label.pop_back();
        held.push_back(
            {where, site->name, std::string(field.key), std::move(label), std::move(value)});
        // import_restore_site_address relies on this: it puts the value back only while the field
        // still reads as its default.
        core::server_set_extra_setting(site->server, field.key, "");
      }
    }
    // Counts folders and sites alike, because the path holds positions within a level.
    ++where.back();
  }
  return held;
}

std::string import_site_confirm_text(const SiteAddressConfirm& held) {
  return "The imported site \"" + held.site_name + "\" sets \"" + held.label + "\" to:\n\n" +
         held.value +
         "\n\nThis sends the service's sign-in, or its requests, to that server instead of the "
         "service's own. Bring it in?";
}

// Follows the index path to the site and puts one confirmed address back. The tree may have
// changed while the question was open, so the position, the name and the current value are all
// checked first. A mismatch returns false and leaves the tree as it is.
bool import_restore_site_address(std::vector<storage::SiteNode>& own_sites,
                                 const SiteAddressConfirm& held) {
  std::vector<storage::SiteNode>* level = &own_sites;
  for (std::size_t i = 0; i < held.where.size(); ++i) {
    if (held.where[i] >= level->size()) return false;
    storage::SiteNode& node = (*level)[held.where[i]];
    if (i + 1 < held.where.size()) {
      // Each number but the last must lead to a folder. For {6, 2} the first round enters the
      // folder at 6 and the second looks at its child 2.
      storage::SiteFolder* folder = node.folder();
      if (folder == nullptr) return false;
      level = &folder->children;
      continue;
    }
    core::Site* site = node.site();
    // Another name at this position means the list has shifted or the site was renamed, and the
    // address must not go to a different site.
    if (site == nullptr || site->name != held.site_name) return false;
    if (held.key == kHostKey) {
      // Still the service's own host, as it was held back.
      if (site->server.host != core::protocol_default_host(site->server.protocol)) return false;
      site->server.host = held.value;
      return true;
    }
    // Still as it was held back: nothing stored under the key.
    const core::SiteField* field =
        core::site_field_find(core::protocol_descriptor(site->server.protocol), held.key);
    if (field == nullptr ||
        core::server_get_extra_setting(site->server, held.key) != field->default_value) {
      return false;
    }
    core::server_set_extra_setting(site->server, held.key, held.value);
    return true;
  }
  // Reached only with an empty path, as the last number of any other path returns inside the loop.
  return false;
}

std::string import_confirm_text(OptionId id, std::string_view value) {
  std::string_view why;
  switch (option_import_risk(id)) {
    case ImportRisk::Program:
      why = "This setting starts programs on this computer.";
      break;
    case ImportRisk::File:
      why = "This setting decides which files on this computer Quillon reads or writes.";
      break;
    case ImportRisk::Secrets:
      why = "This setting decides how Quillon keeps your passwords.";
      break;
    // Stands for the Host group. Options without a risk do not get here, because
    // settings_import_plan puts none of them on its confirm list.
    default:
      why = "This setting decides which servers Quillon connects to.";
      break;
  }
  return "The imported preferences set \"" + std::string(core::options_definition(id).name) +
         "\" to:\n\n" + std::string(value) + "\n\n" + std::string(why) + " Bring it in?";
}

// Prepares the file's transfers for the question and adds nothing to the queue. The two sets give
// the question each folder once and in sorted order, however many entries share it.
ImportedQueue import_queue_plan(std::vector<storage::SavedQueueGroup> groups) {
  std::set<std::string> writes_to;
  std::set<std::string> sends_from;
  for (auto& group : groups) {
    for (auto& entry : group.entries) {
      // Priorities run from 0 to 4, and anything outside becomes 2: a 7 or a -1 turns into 2,
      // while a 4 stays.
      if (entry.priority < 0 || entry.priority > 4) entry.priority = 2;
      // The file does not decide a name clash on this computer: the rule in force does.
      entry.overwrite_action = 0;
      const fs::path local(entry.local_file);
      // A folder entry names the folder itself, a file entry the folder around it: /data/a.txt is
      // listed as /data. Downloads write there, uploads read from there.
      std::string folder = entry.folder ? local.string() : local.parent_path().string();
      (entry.download ? writes_to : sends_from).insert(std::move(folder));
    }
  }
  return {std::move(groups),
          {writes_to.begin(), writes_to.end()},
          {sends_from.begin(), sends_from.end()}};
}

namespace {

// Keeps the question to a readable height: 23 folders give 20 lines followed by "and 3 more".
std::string folder_lines(const std::vector<std::string>& folders) {
  constexpr std::size_t kShown = 20;
  std::string text;
  for (std::size_t i = 0; i < folders.size() && i < kShown; ++i) text += folders[i] + "\n";
  if (folders.size() > kShown) {
    text += "and " + std::to_string(folders.size() - kShown) + " more\n";
  }
  return text;
}

}  // namespace

std::string import_queue_confirm_text(const ImportedQueue& queue) {
  std::string text;
  if (!queue.writes_to.empty()) {
    text += "The imported transfers write into these folders on this computer:\n\n" +
            folder_lines(queue.writes_to) + "\n";
  }
  if (!queue.sends_from.empty()) {
    text += std::string(text.empty() ? "The imported transfers" : "They") +
            " send files from these folders on this computer:\n\n" +
            folder_lines(queue.sends_from) + "\n";
  }
  return text +
         "They come in stopped, and a file that already exists is handled as your name-clash "
         "rule says. Add them to Up next?";
}

// Adds the confirmed transfers and stops exactly those, by the ids the restore returned, so
// transfers that were already queued are not touched. If saving fails, the reason goes to the log
// and the new items stay in the queue in memory.
void import_queue_add(UserDocuments& documents, AppServices& services, Workspace& workspace,
                      ImportedQueue queue) {
  const std::vector<std::uint64_t> ids =
      queue::queue_restore_saved(workspace.queue, std::move(queue.groups), &documents.sites);
  queue::queue_pause_items(workspace.queue, ids);
  if (auto saved = queue::queue_save_file(workspace.queue, *services.login); !saved) {
    diag_log()->warn("saving the queue after an import: {}", saved.error());
  }
}

// Applies the ticked sections one after another. A failed save adds its text to errors and the
// remaining sections still run. Transfers, risky options and redirected site addresses are not put
// in force here; they travel back in the result for gui_import_finish to ask about.
ImportResult import_apply(UserDocuments& documents, AppServices& services,
                          const XmlElement& document, std::span<const ImportChoice> choices) {
  ImportResult result;
  core::Options& options = *services.options;
  for (const ImportChoice& choice : choices) {
    if (!choice.ticked) continue;
    if (choice.element == "Queue") {
      auto [groups, dropped] = storage::queue_read_item(document);
      (void)dropped;
      if (!groups.empty()) result.queue_to_confirm = import_queue_plan(std::move(groups));
    } else if (choice.element == "Servers") {
      // Remembers where the new sites begin, so only they are searched for redirecting addresses.
      // With 5 sites of the user's own, the search starts at index 5 with the path {5}.
      const std::size_t first = documents.sites.own_sites.size();
      for (storage::SiteNode& node : storage::sites_read_tree(document)) {
        documents.sites.own_sites.push_back(std::move(node));
      }
      // Must run before the save below, so that sites.own_sites is stored with the services' own
      // addresses until the user agrees to others.
      auto held =
          import_hold_site_addresses(std::span(documents.sites.own_sites).subspan(first), {first});
      std::move(held.begin(), held.end(), std::back_inserter(result.sites_to_confirm));
      storage::sites_assign_paths(documents.sites);
      if (auto saved = storage::sites_save(documents.sites, *services.login, options); !saved) {
        result.errors.push_back(std::move(saved.error()));
      }
    } else if (choice.element == "Settings") {
      SettingsImportPlan plan = settings_import_plan(document, options);
      for (auto& [id, value] : plan.apply) core::options_set_string_owned(options, id, value);
      if (auto saved = storage::settings_save(options, services.login.get()); !saved) {
        result.errors.push_back(std::move(saved.error()));
      }
      result.preferences_imported = true;
      // These options keep their present values until each question is answered with yes.
      for (auto& pending : plan.confirm) result.to_confirm.push_back(std::move(pending));
    } else if (choice.element == "Filters") {
      // The rules from the file replace the current ones instead of joining them. If the section
      // cannot be read, the current rules stay.
      if (auto data = storage::filters_read(document)) {
        documents.filters = std::move(*data);
        if (auto saved = storage::filters_save(documents.filters, options); !saved) {
          result.errors.push_back(std::move(saved.error()));
        }
      }
    }
  }
  return result;
}

namespace {

// Asks about the first address and passes the others to the answer's handler, which calls this
// function again. That way one window is open at a time, and the chain ends when the list is
// empty.
void ask_next_site_confirmation(DialogStack& dialogs, std::vector<SiteAddressConfirm> remaining) {
  if (remaining.empty()) return;
  SiteAddressConfirm held = std::move(remaining.front());
  remaining.erase(remaining.begin());
  std::string question = import_site_confirm_text(held);
  gui_ask(dialogs, "Import", std::move(question), MessageBoxButtons::YesNo,
          with_parts<UserDocuments, AppServices, DialogStack>(
              [held = std::move(held), rest = std::move(remaining)](
                  UserDocuments& documents, AppServices& services, DialogStack& stack,
                  MessageBoxReply reply) mutable {
                // Each accepted address is saved on its own, so the ones already accepted stay
                // stored however the later questions are answered. If the site can no longer be
                // matched, nothing is written.
                if (reply == MessageBoxReply::Yes &&
                    import_restore_site_address(documents.sites.own_sites, held)) {
                  if (auto saved =
                          storage::sites_save(documents.sites, *services.login, *services.options);
                      !saved) {
                    gui_message_box(stack, "Import", std::move(saved.error()));
                  }
                }
                ask_next_site_confirmation(stack, std::move(rest));
              }));
}

// A confirmed change to how passwords are kept takes the road a change in Preferences takes,
// so that every file and every copy of it follows.
void import_password_setting(UserDocuments& documents, AppServices& services, Workspace& workspace,
                             DialogStack& dialogs, OptionId id, std::string_view value) {
  const auto number = core::parse_decimal_i64(core::trim_unicode_whitespace(value));
  // A value that is not a whole number changes nothing, even after a yes.
  if (!number) return;
  if (id == OptionId::SavePasswords) {
    if (*number == 2 && !storage::has_master_password(*services.login)) {
      // The master password is this computer's user's to choose: "Keep passwords?" asks.
      gui_push_dialog(dialogs, std::make_unique<LockSetupWindow>(2));
      return;
    }
    gui_change_password_saving(documents, services, workspace, dialogs,
                               password_change_to(*services.options, *number, {}));
    return;
  }
  // Serves the other options of the Secrets group. The option is set first, since the rewrite that
  // follows has to work with the new value.
  core::options_set_int(*services.options, id, *number);
  gui_rewrite_secret_files(documents, services, workspace, dialogs);
}

// Asks about the options one by one, then moves on to the site addresses. The list of sites is
// only carried from handler to handler until no option remains.
void ask_next_confirmation(DialogStack& dialogs,
                           std::vector<std::pair<OptionId, std::string>> remaining,
                           std::vector<SiteAddressConfirm> sites) {
  if (remaining.empty()) {
    ask_next_site_confirmation(dialogs, std::move(sites));
    return;
  }
  auto [id, value] = std::move(remaining.front());
  remaining.erase(remaining.begin());
  // The text is made while id and value are still here; the handler below takes the value over.
  std::string question = import_confirm_text(id, value);
  gui_ask(dialogs, "Import", std::move(question), MessageBoxButtons::YesNo,
          with_parts<UserDocuments, AppServices, Workspace, DialogStack>(
              [id = id, value = std::move(value), rest = std::move(remaining),
               sites = std::move(sites)](UserDocuments& documents, AppServices& services,
                                         Workspace& workspace, DialogStack& stack,
                                         MessageBoxReply reply) mutable {
                // The next question first, so that a window this answer opens is on top.
                ask_next_confirmation(stack, std::move(rest), std::move(sites));
                if (reply != MessageBoxReply::Yes) return;
                if (option_import_risk(id) == ImportRisk::Secrets) {
                  import_password_setting(documents, services, workspace, stack, id, value);
                  return;
                }
                // Set and saved per answer, so a no to one option has no effect on those accepted
                // before or after it.
                core::options_set_string_owned(*services.options, id, std::move(value));
                if (auto saved = storage::settings_save(*services.options, services.login.get());
                    !saved) {
                  gui_message_box(stack, "Import", std::move(saved.error()));
                }
              }));
}

// All imported transfers are covered by a single question. Without a plan, which is the case when
// the section was left out or held no groups, no window opens.
void ask_queue_confirmation(DialogStack& dialogs, std::optional<ImportedQueue> queue) {
  if (!queue) return;
  std::string question = import_queue_confirm_text(*queue);
  gui_ask(dialogs, "Import", std::move(question), MessageBoxButtons::YesNo,
          with_parts<UserDocuments, AppServices, Workspace>(
              [queue = std::move(*queue)](UserDocuments& documents, AppServices& services,
                                          Workspace& workspace, MessageBoxReply reply) mutable {
                if (reply == MessageBoxReply::Yes) {
                  import_queue_add(documents, services, workspace, std::move(queue));
                }
              }));
}

}  // namespace

// Opens the windows that follow an import. The messages are pushed before the questions, so on the
// dialog stack the questions lie above them and are reached first.
void gui_import_finish(AppServices&, DialogStack& dialogs, ImportResult result) {
  if (!result.errors.empty()) {
    std::string text;
    // Errors from several sections share one box, a line break between them.
    for (const std::string& error : result.errors) {
      if (!text.empty()) text += "\n";
      text += error;
    }
    gui_message_box(dialogs, "Import", std::move(text));
  }
  gui_message_box_plain(dialogs, "Imported",
                        result.preferences_imported
                            ? "All set. Restart Quillon to apply every imported preference."
                            : "All set.");
  ask_queue_confirmation(dialogs, std::move(result.queue_to_confirm));
  ask_next_confirmation(dialogs, std::move(result.to_confirm), std::move(result.sites_to_confirm));
}

void gui_import_run(UserDocuments& documents, AppServices& services, DialogStack& dialogs,
                    const XmlElement& document, std::vector<ImportChoice> choices) {
  // Nothing secret is written before "Keep passwords?" is answered: the import waits for it,
  // and its answer decides for the secrets the file brings.
  const bool brings_secrets = std::ranges::any_of(choices, [&](const ImportChoice& choice) {
    const XmlElement* section = document.first_child(choice.element);
    // One sealed under the exporting program's master password opens nowhere else.
    return choice.ticked && section != nullptr && export_passwords(*section).clear;
  });
  // Both conditions are needed: a choice made earlier already tells how to keep the secrets, and a
  // file without readable ones needs no such choice.
  if (storage::password_choice_pending(*services.options) && brings_secrets) {
    // The handler takes its own copy of the document and the choices, because the import dialog
    // that owns them closes as soon as this call returns.
    gui_should_offer_password_lock(*services.options, dialogs,
                                   with_parts<UserDocuments, AppServices, DialogStack>(
                                       [document, choices = std::move(choices)](
                                           UserDocuments& d, AppServices& s, DialogStack& stack) {
                                         gui_import_finish(s, stack,
                                                           import_apply(d, s, document, choices));
                                       }));
    return;
  }
  gui_import_finish(services, dialogs, import_apply(documents, services, document, choices));
}

namespace {

// Stays open while the warning and the file picker are up, so cancelling either returns the user
// to the same ticks. The callbacks never touch the dialog itself; they report the end through a
// shared flag that the next draw reads.
class ExportDialog final : public PartsDialog<UserDocuments, AppServices, Workspace, DialogStack> {
 public:
  explicit ExportDialog(ExportDialogState state) : state_(state) {}
  std::string title() const override { return "Export sites and settings"; }

  ExportDialogState& state() { return state_; }

 private:
  bool draw(Ui& ui, UserDocuments& documents, AppServices& services, Workspace& workspace,
            DialogStack& dialogs) override {
    if (*finished_) return true;
    ImGui::Dummy(ImVec2(Ui::pt(380), 0));
    gui_prompt_heading(ui, "Bundle these into one file you can move to another computer.");
    ui.space(2);
    for (std::size_t i = 0; i < kExportSections.size(); ++i) {
      gui_export_item_list(ui, state_.ticked[i], kExportSections[i].label,
                           kExportSections[i].description);
    }
    constexpr std::array<std::string_view, 2> kButtons = {"Export\xE2\x80\xA6", "Cancel"};
    const auto pressed = gui_dialog_buttons(ui, kButtons, true);
    if (pressed == 1) return true;
    if (pressed == 0) start_export(documents, services, workspace, dialogs);
    return false;
  }

  // Builds the document once, before any question. The file therefore holds exactly what the
  // warning was based on, even if sites or settings change while the windows are open.
  void start_export(const UserDocuments& documents, const AppServices& services,
                    const Workspace& workspace, DialogStack& dialogs) {
    if (std::none_of(state_.ticked.begin(), state_.ticked.end(), [](bool t) { return t; })) {
      gui_message_box(dialogs, "Nothing picked", "Pick at least one thing to export.");
      return;
    }
    auto root = std::make_shared<XmlElement>(export_build(state_, documents, services, workspace));
    // The callbacks hold this pointer instead of the dialog, so setting the flag stays valid even
    // if the dialog is gone by then.
    auto finished = finished_;
    // Kept as a value because two routes use it: at once when there is nothing to warn about, or
    // later from the handler of the warning.
    auto pick = [root, finished](DialogStack& stack) {
      FilePickerRequest request{"Export to", FilePickerMode::Save, xml_filters(), std::nullopt,
                                "quillon.xml"};
      gui_open_file_picker(stack, std::move(request),
                           with_parts<DialogStack>(
                               [root, finished](DialogStack& later, std::optional<fs::path> path) {
                                 if (!path) return;  // the export dialog stays open
                                 if (auto written = export_write(*path, *root); !written) {
                                   gui_message_box(later, "Export", std::move(written.error()));
                                 }
                                 *finished = true;
                               }));
    };
    const std::string warning = export_password_warning(export_passwords(*root));
    if (warning.empty()) {
      pick(dialogs);
      return;
    }
    gui_ask(dialogs, "Export", warning, MessageBoxButtons::YesNo,
            with_parts<DialogStack>([pick](DialogStack& stack, MessageBoxReply reply) {
              if (reply == MessageBoxReply::Yes) pick(stack);
            }));
  }

  ExportDialogState state_;
  // Shared with the picker's callback; once true, the next draw closes the dialog.
  std::shared_ptr<bool> finished_ = std::make_shared<bool>(false);
};

// Holds the document as it was parsed when the file was chosen, so the import uses that content
// and does not read the file again. The tick boxes write straight into the choices that are then
// handed to gui_import_run.
class ImportDialog final : public PartsDialog<UserDocuments, AppServices, Workspace, DialogStack> {
 public:
  explicit ImportDialog(ImportDialogState state) : state_(std::move(state)) {}
  std::string title() const override { return "Import sites and settings"; }

  ImportDialogState& state() { return state_; }

 private:
  bool draw(Ui& ui, UserDocuments& documents, AppServices& services, Workspace&,
            DialogStack& dialogs) override {
    ImGui::Dummy(ImVec2(Ui::pt(380), 0));
    gui_prompt_heading(ui,
                       "This file contains the items below. Untick anything you'd rather leave "
                       "out. Sites are added beside your own; preferences replace the current "
                       "ones.");
    ui.space(2);
    for (ImportChoice& choice : state_.choices) gui_check_box(ui, choice.label, choice.ticked);
    constexpr std::array<std::string_view, 2> kButtons = {"Import", "Cancel"};
    const auto pressed = gui_dialog_buttons(ui, kButtons, true);
    if (pressed == 1) return true;
    if (pressed != 0) return false;
    gui_import_run(documents, services, dialogs, state_.document, state_.choices);
    // Closes in the same frame, whether the import has finished or still waits for the answer
    // about keeping passwords.
    return true;
  }

  ImportDialogState state_;
};

}  // namespace

void gui_open_export_dialog_with(DialogStack& dialogs, ExportDialogState state) {
  gui_push_dialog(dialogs, std::make_unique<ExportDialog>(state));
}

void gui_open_export_dialog(DialogStack& dialogs) { gui_open_export_dialog_with(dialogs, {}); }

// Checks the path before reading, then loads the file and looks for sections that can be imported.
// Each failure ends with its own message, and the import dialog opens only when there is at least
// one item to offer.
void gui_import_file(DialogStack& dialogs, const fs::path& file) {
  if (import_is_own_file(file, storage::resolve_config_dir())) {
    gui_message_box(dialogs, "Import",
                    "That file is one of Quillon's own, so it's already in use.");
    return;
  }
  auto loaded = storage::xml_load_file(file);
  if (!loaded) {
    gui_message_box(dialogs, "Import", storage::xml_file_error_text(loaded.error()));
    return;
  }
  std::vector<ImportChoice> choices = import_choices(*loaded);
  // A readable XML file without a section from kExportSections ends here.
  if (choices.empty()) {
    gui_message_box(dialogs, "Import",
                    "Quillon couldn't find anything to bring in from that file.");
    return;
  }
  gui_push_dialog(dialogs, std::make_unique<ImportDialog>(
                               ImportDialogState{std::move(*loaded), std::move(choices)}));
}

void gui_import_settings(DialogStack& dialogs) {
  FilePickerRequest request{"Import from", FilePickerMode::Open, xml_filters(), std::nullopt, ""};
  gui_open_file_picker(
      dialogs, std::move(request),
      with_parts<DialogStack>([](DialogStack& stack, std::optional<fs::path> path) {
        // Cancelling the picker gives no path, and nothing more happens.
        if (path) gui_import_file(stack, *path);
      }));
}

}  // namespace quillon::gui
