/*
 * Converts between the XML of sites.xml and a tree of folders and sites, and resolves textual site
 * paths against that tree. Loading reads Folder and Server elements recursively, then assigns
 * paths once the trees are complete, because a path depends on the enclosing folders. Saving first
 * builds a document from the tree in memory, with secrets reduced to what the options allow, and
 * then writes that document, either at once or on a background thread. Both ways of saving share
 * one process-wide background writer. Site paths are stored strings, so they have to be assigned
 * again after a site or folder is renamed or moved.
 */
#include "storage/sites.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "core/unicode.hpp"
#include "storage/background_write.hpp"
#include "storage/detail/codec.hpp"
#include "storage/paths.hpp"

namespace quillon::storage {

using core::LogonType;
using core::OptionId;

namespace {

// Both root names are part of the site paths, and site_path_locate compares them exactly. Changing
// one makes paths stored earlier lead nowhere.
constexpr std::string_view kOwnRoot = "My Sites";
constexpr std::string_view kPredefinedRoot = "Predefined Sites";

// The result points into the given document, so it must not outlive it.
const XmlElement* servers_element(const XmlElement& root) {
  if (root.name == "Servers") return &root;
  return root.first_child("Servers");
}

// White space around the text is dropped before decoding. Text that can't be decoded gives an
// empty string, which callers can't tell from an empty value.
std::string decode_base64_text(std::string_view text) {
  auto bytes = detail::base64_decode(core::trim_unicode_whitespace(text));
  if (!bytes) return {};
  return core::utf8_repair(*bytes);
}

// Takes the text by value so that ASCII letters can be lowered in place: "Ask For Password"
// becomes "ask for password" and gives Ask. A name not listed here gives Anonymous.
LogonType logon_type_from_name(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "normal" || text == "password") return LogonType::Password;
  if (text == "ask" || text == "ask each time" || text == "ask for password") return LogonType::Ask;
  if (text == "interactive") return LogonType::Interactive;
  if (text == "account") return LogonType::Account;
  if (text == "key" || text == "key file") return LogonType::KeyFile;
  if (text == "profile") return LogonType::Profile;
  return LogonType::Anonymous;
}

// A value out of range becomes 0 and is not clamped: 2147483648 gives 0. A caller that wants the
// nearest limit has to clamp first, as the connection limit does.
std::int32_t to_i32(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(value);
}

const char* flag(bool on) { return on ? "1" : "0"; }

// Escapes the separator and the escape character itself, so that site_path_split gives the name
// back as one component. A site named A/B is written A\/B; unescaped, it would read as a folder A
// holding a site B.
std::string escape_component(std::string_view component) {
  std::string out;
  for (char c : component) {
    if (c == '\\' || c == '/') out += '\\';
    out += c;
  }
  return out;
}

// The stack holds the names from the root down to the current folder and must not be empty, since
// its first entry is read for every site. Each push is matched by a pop, so the caller finds the
// stack as it was.
void assign_paths(std::vector<SiteNode>& nodes, std::vector<std::string>& stack) {
  for (auto& node : nodes) {
    if (auto* folder = node.folder()) {
      stack.push_back(folder->name);
      assign_paths(folder->children, stack);
      stack.pop_back();
    } else if (auto* site = node.site()) {
      // The digit depends on the root entry alone. A user's own folder called "Predefined Sites"
      // sits further up the stack, so its sites still get 0.
      std::string path = stack.front() == kPredefinedRoot ? "1" : "0";
      for (const auto& component : stack) path += "/" + escape_component(component);
      path += "/" + escape_component(site->name);
      site->site_path = std::move(path);
    }
  }
}

// One body serves both the constant and the changeable tree, as the type of the output vector
// decides which pointers are collected. A folder adds nothing itself, only the sites below it.
template <typename Nodes, typename Site>
void flatten_into(Nodes& nodes, std::vector<Site*>& out) {
  for (auto& node : nodes) {
    if (auto* folder = node.folder()) {
      flatten_into(folder->children, out);
    } else if (auto* site = node.site()) {
      out.push_back(site);
    }
  }
}

// The comparison is exact, so "Work" and "work" count as two different names.
bool contains(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

core::Bookmark bookmark_read(const XmlElement& element) {
  core::Bookmark b;
  b.name = xml_first_child_text(element, "Name").value_or(std::string());
  b.local_dir = xml_first_child_text(element, "LocalDir").value_or(std::string());
  // Without a RemoteDir element the path keeps its default. The writer puts out an empty RemoteDir
  // for a bookmark that has no remote path.
  if (auto remote = xml_first_child_text(element, "RemoteDir")) {
    b.remote_dir = core::server_path_from_safe_string(*remote);
  }
  b.sync_browsing = xml_first_child_int(element, "SyncBrowsing").value_or(0) != 0;
  b.directory_comparison = xml_first_child_int(element, "DirectoryComparison").value_or(0) != 0;
  return b;
}

// Starts from a default site and takes over the values it can use, so a bad number costs that one
// setting and not the whole site. The protocol has to be read before the port, whose fallback
// depends on it. The site path is not set here; that waits for sites_assign_paths.
std::optional<core::Site> sites_read_server(const XmlElement& element) {
  core::Site site;
  core::Server& server = site.server;
  core::Credentials& cred = site.credentials;

  auto host = xml_first_child_text(element, "Host");
  if (!host || host->empty()) return std::nullopt;
  server.host = std::move(*host);

  // The two fallbacks differ: without a number the protocol is FTP, while a number outside 0 to
  // kProtocolMax gives kProtocolUnknown, so that such a site is not mistaken for an FTP one.
  if (auto protocol = xml_first_child_int(element, "Protocol")) {
    server.protocol = *protocol >= 0 && *protocol <= core::kProtocolMax
                          ? static_cast<core::Protocol>(*protocol)
                          : core::kProtocolUnknown;
  } else {
    server.protocol = core::kProtocolFtp;
  }
  const auto port = xml_first_child_int(element, "Port");
  // The range is checked before the value is narrowed to 16 bits, where 65536 would wrap to 0. A
  // port of 0 or 70000 gives way to the protocol's default.
  server.port = port && *port >= 1 && *port <= 65535 ? static_cast<std::uint16_t>(*port)
                                                     : core::protocol_default_port(server.protocol);
  server.server_type =
      core::server_type_from_number(xml_first_child_int(element, "Type").value_or(0));
  server.timezone_offset = to_i32(xml_first_child_int(element, "TimezoneOffset").value_or(0));
  const auto pasv = xml_first_child_text(element, "PasvMode").value_or(std::string());
  server.pasv_mode = pasv == "MODE_ACTIVE"    ? core::PasvMode::Active
                     : pasv == "MODE_PASSIVE" ? core::PasvMode::Passive
                                              : core::PasvMode::Default;
  // Zero and negative limits become 0. Large ones are clamped before to_i32 sees them: 3000000000
  // becomes 2147483647, where to_i32 alone would return 0.
  const auto max_conn = xml_first_child_int(element, "MaximumMultipleConnections").value_or(0);
  server.max_connections =
      max_conn > 0
          ? to_i32(std::min<std::int64_t>(max_conn, std::numeric_limits<std::int32_t>::max()))
          : 0;
  const auto encoding = xml_first_child_text(element, "EncodingType").value_or(std::string());
  // Other texts, including the "Auto" that sites_write_server puts out, leave the encoding at its
  // default.
  if (encoding == "UTF-8") {
    server.encoding.kind = core::EncodingKind::Utf8;
  } else if (encoding == "Custom") {
    server.encoding.kind = core::EncodingKind::Custom;
    server.encoding.charset =
        xml_first_child_text(element, "CustomEncoding").value_or(std::string());
  }
  server.bypass_proxy = xml_first_child_int(element, "BypassProxy").value_or(0) != 0;

  // A parameter marked "crypt" stays encrypted and goes to the credentials together with its salt,
  // while plain and Base64 values become extra settings at once. This split is what lets
  // sites_write_server put the encrypted ones back without decrypting them.
  for (const XmlElement* p : element.children_named("Parameter")) {
    const std::string* name = p->attribute("name");
    if (name == nullptr) continue;
    const std::string* encoding_attr = p->attribute("encoding");
    const std::string text = p->text().value_or(std::string());
    if (encoding_attr != nullptr && *encoding_attr == "crypt") {
      const std::string* salt = p->attribute("salt");
      cred.secret_parameters.push_back(core::SecretParameter{
          *name, salt ? *salt : std::string(), std::string(core::trim_unicode_whitespace(text))});
    } else if (encoding_attr != nullptr && *encoding_attr == "base64") {
      core::server_set_extra_setting(server, *name, decode_base64_text(text));
    } else {
      core::server_set_extra_setting(server, *name, text);
    }
  }

  if (const XmlElement* commands = element.first_child("PostLoginCommands")) {
    for (const XmlElement* c : commands->children_named("Command")) {
      auto text = c->text().value_or(std::string());
      if (!text.empty()) server.post_login_commands.push_back(std::move(text));
    }
  }

  // Numbers are what the writer puts out, and names are accepted too. A number outside 1 to 6
  // gives Anonymous, as an unknown name does; without the element the default type stays.
  if (auto text = xml_first_child_text(element, "Logontype")) {
    if (auto n = xml_first_child_int(element, "Logontype")) {
      cred.logon_type = *n >= 1 && *n <= 6 ? static_cast<LogonType>(*n) : LogonType::Anonymous;
    } else {
      cred.logon_type = logon_type_from_name(*text);
    }
  }
  cred.user = xml_first_child_text(element, "User").value_or(std::string());
  cred.account = xml_first_child_text(element, "Account").value_or(std::string());
  cred.key_file = xml_first_child_text(element, "Keyfile").value_or(std::string());
  // Only the two encoded forms are trimmed. Text with no known encoding is taken as it stands,
  // because a space at its ends may belong to the password. A "crypt" password leaves the plain
  // field empty and keeps its salt for later decryption.
  if (const XmlElement* pass = element.first_child("Pass")) {
    const std::string* encoding_attr = pass->attribute("encoding");
    const std::string text = pass->text().value_or(std::string());
    if (encoding_attr != nullptr && *encoding_attr == "base64") {
      cred.password = decode_base64_text(text);
    } else if (encoding_attr != nullptr && *encoding_attr == "crypt") {
      const std::string* salt = pass->attribute("salt");
      cred.encrypted_password = core::EncryptedPassword{
          std::string(core::trim_unicode_whitespace(text)), salt ? *salt : std::string()};
    } else {
      cred.password = text;
    }
  }
  // The setter runs although the type is already Anonymous. It comes after the user, account and
  // password have been read, so its effect on the credentials covers those values.
  if (cred.logon_type == LogonType::Anonymous) {
    core::credentials_set_logon_type(cred, LogonType::Anonymous);
  }

  site.name = xml_first_child_text(element, "Name").value_or(std::string());
  site.comments = xml_first_child_text(element, "Comments").value_or(std::string());
  const auto colour = xml_first_child_int(element, "Colour").value_or(0);
  site.colour = colour >= 0 && colour <= 7 ? static_cast<std::int32_t>(colour) : 0;
  // The Server element doubles as the site's default bookmark, with the directories and flags as
  // its direct children. bookmark_read also picks up Name, which here is the name of the site, so
  // it is cleared again.
  site.bookmark = bookmark_read(element);
  site.bookmark.name.clear();
  for (const XmlElement* b : element.children_named("Bookmark")) {
    core::Bookmark bookmark = bookmark_read(*b);
    // A bookmark without a name is dropped; the others keep the order of the document.
    if (!bookmark.name.empty()) site.bookmarks.push_back(std::move(bookmark));
  }
  return site;
}

// Calls itself for the children of a folder, so its depth follows the nesting of the document. A
// folder is kept even when it is empty or none of its children can be used, while an unusable
// server or an unknown element is left out without failing the rest.
std::optional<SiteNode> site_tree_read_node(const XmlElement& element) {
  if (element.name == "Folder") {
    SiteFolder folder;
    // The folder's name is the element's own text, standing beside its child elements, which is
    // how sites_write_tree lays it out.
    folder.name = xml_element_text(element);
    const std::string* expanded = element.attribute("expanded");
    // A missing attribute means collapsed; a value other than "0" means expanded.
    folder.expanded = expanded != nullptr && *expanded != "0";
    for (const XmlElement* child : element.child_elements()) {
      if (auto node = site_tree_read_node(*child)) folder.children.push_back(std::move(*node));
    }
    return SiteNode{std::move(folder)};
  }
  if (element.name == "Server") {
    if (auto site = sites_read_server(element)) return SiteNode{std::move(*site)};
  }
  return std::nullopt;
}

std::vector<SiteNode> sites_read_tree(const XmlElement& root) {
  std::vector<SiteNode> nodes;
  const XmlElement* servers = servers_element(root);
  if (servers == nullptr) return nodes;
  for (const XmlElement* child : servers->child_elements()) {
    if (auto node = site_tree_read_node(*child)) nodes.push_back(std::move(*node));
  }
  return nodes;
}

// The two trees come from separate files, so a failure to read sites.xml still leaves the
// predefined sites in the result. Paths are assigned last, on success and on failure alike,
// because a site has none until then.
SitesLoadResult sites_load() {
  SitesLoadResult result;
  if (const XmlElement* defaults = load_defaults_xml()) {
    result.trees.predefined_sites = sites_read_tree(*defaults);
  }
  auto root = xml_load_file_or_backup(resolve_config_dir() / "sites.xml");
  if (root) {
    result.trees.own_sites = sites_read_tree(root->root);
    result.notice = std::move(root->notice);
  } else {
    result.error = xml_file_error_into_string(std::move(root.error()));
  }
  sites_assign_paths(result.trees);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Writing

void bookmark_write_fields(XmlElement& element, const core::Bookmark& bookmark) {
  // Name is left to the caller: for a site's default bookmark the Server element already carries
  // the site's own Name, and a second one would be ambiguous.
  xml_append_text_child(element, "LocalDir", bookmark.local_dir);
  xml_append_text_child(
      element, "RemoteDir",
      bookmark.remote_dir ? core::server_path_to_safe_string(*bookmark.remote_dir) : std::string());
  xml_append_text_child(element, "SyncBrowsing", flag(bookmark.sync_browsing));
  xml_append_text_child(element, "DirectoryComparison", flag(bookmark.directory_comparison));
}

// Works in two stages. The copied credentials are first cut down to what the options allow, then
// the element is built from that copy, so later steps need not repeat the policy. Mode 0 keeps no
// password, 1 keeps it as Base64 and 2 encrypts it through the login store.
XmlElement sites_write_server(const core::Site& site, const LoginStore& lock,
                              const core::Options& options) {
  const core::Server& server = site.server;
  core::Credentials cred = site.credentials;  // the site itself is not changed
  std::int64_t save_mode = core::options_get_int(options, OptionId::SavePasswords);

  // Both forms have to go, since the encrypted one would otherwise still be written below.
  auto forget_password = [&] {
    detail::wipe(cred.password);
    cred.encrypted_password.reset();
  };
  // Password and Account sites would come back without the password they rely on, so they are
  // written as Ask. Other logon types stay as they are.
  auto ask_instead = [&] {
    if (cred.logon_type == LogonType::Password || cred.logon_type == LogonType::Account) {
      core::credentials_set_logon_type(cred, LogonType::Ask);
    }
  };

  // Password policy.
  if (core::options_get_int(options, OptionId::KioskMode) == 1) {
    forget_password();
    ask_instead();
    // Setting the mode to 0 carries the rule on to the extra settings and secret parameters, which
    // look only at the mode.
    save_mode = 0;
  } else if (!cred.password.empty() || save_mode == 0) {
    // This branch is skipped when no password was typed and the mode is not 0. A password loaded
    // in encrypted form then passes through unchanged: with mode 1 and an empty plain field it is
    // still written as "crypt".
    if (save_mode == 0) {
      forget_password();
      ask_instead();
    } else if (save_mode == 2) {
      // A typed password is newer than any encrypted one and replaces it. When it cannot be
      // encrypted now, it is not written; a password saved before stays as it was saved.
      if (!login_protect_credentials(lock, cred)) {
        detail::wipe(cred.password);
        if (!cred.encrypted_password) ask_instead();
      }
    } else {
      // Kept as Base64: the typed password supersedes an older encrypted one.
      cred.encrypted_password.reset();
    }
  }
  // Has to follow the policy above, which may just have changed the type to Ask. It also covers a
  // site that was Ask from the start and holds a password typed during this run.
  if (cred.logon_type == LogonType::Ask || cred.logon_type == LogonType::Interactive) {
    forget_password();
  }

  XmlElement e;
  e.name = "Server";
  // Where the server is and who signs in.
  xml_append_text_child(e, "Host", server.host);
  xml_append_text_child(e, "Port", std::to_string(server.port));
  xml_append_text_child(e, "Protocol", std::to_string(server.protocol));
  xml_append_text_child(e, "Type", std::to_string(static_cast<std::int32_t>(server.server_type)));
  xml_append_text_child(e, "User", cred.user);
  // The password as the save mode keeps it, then wiped from memory.
  if (cred.encrypted_password) {
    // The encrypted form goes first and excludes the other, so an element never carries two Pass
    // children.
    XmlElement& pass = xml_append_text_child(e, "Pass", cred.encrypted_password->data);
    pass.set_attribute("encoding", "crypt");
    pass.set_attribute("salt", cred.encrypted_password->salt);
  } else if (save_mode != 0 && !cred.password.empty()) {
    xml_append_text_child(e, "Pass", detail::base64_encode(cred.password))
        .set_attribute("encoding", "base64");
  }
  // Only the local copy is wiped; the caller's site keeps its password.
  detail::wipe(cred.password);
  // The rest of the connection settings, the site's own fields and its bookmark.
  if (!cred.key_file.empty()) xml_append_text_child(e, "Keyfile", cred.key_file);
  if (!cred.account.empty()) xml_append_text_child(e, "Account", cred.account);
  // Taken from the copy, so the file may say Ask while the site in memory is still of type
  // Password.
  xml_append_text_child(e, "Logontype",
                        std::to_string(static_cast<std::uint32_t>(cred.logon_type)));
  xml_append_text_child(e, "TimezoneOffset", std::to_string(server.timezone_offset));
  // Indexed by the numeric value of PasvMode, so the order here must follow that enum. A value
  // beyond the table is written as MODE_DEFAULT.
  static constexpr const char* kPasv[] = {"MODE_DEFAULT", "MODE_ACTIVE", "MODE_PASSIVE"};
  const auto pasv = static_cast<std::size_t>(server.pasv_mode);
  xml_append_text_child(e, "PasvMode", pasv < 3 ? kPasv[pasv] : kPasv[0]);
  xml_append_text_child(e, "MaximumMultipleConnections", std::to_string(server.max_connections));
  switch (server.encoding.kind) {
    case core::EncodingKind::Utf8:
      xml_append_text_child(e, "EncodingType", "UTF-8");
      break;
    case core::EncodingKind::Custom:
      xml_append_text_child(e, "EncodingType", "Custom");
      xml_append_text_child(e, "CustomEncoding", server.encoding.charset);
      break;
    default:
      xml_append_text_child(e, "EncodingType", "Auto");
      break;
  }
  xml_append_text_child(e, "BypassProxy", flag(server.bypass_proxy));
  xml_append_text_child(e, "Name", site.name);
  xml_append_text_child(e, "Comments", site.comments);
  xml_append_text_child(e, "Colour", std::to_string(site.colour));
  bookmark_write_fields(e, site.bookmark);
  // Extra settings, secret ones as the save mode allows.
  std::set<std::string, std::less<>> secrets_written;
  // Settings that are not secret are written in clear in every mode. A secret one is written as
  // Base64 in mode 1, encrypted in mode 2 while the store is unlocked, and otherwise left out. Its
  // key is recorded only once it has been written.
  for (const auto& [key, value] : server.extra_settings) {
    if (!is_secret_setting(server.protocol, key)) {
      xml_append_text_child(e, "Parameter", value).set_attribute("name", key);
      continue;
    }
    if (save_mode == 1) {
      XmlElement& p = xml_append_text_child(e, "Parameter", detail::base64_encode(value));
      p.set_attribute("name", key);
      p.set_attribute("encoding", "base64");
      secrets_written.insert(key);
    } else if (save_mode == 2 && login_is_unlocked(lock)) {
      // When encryption fails the key stays unrecorded, so an encrypted value loaded earlier for
      // the same key is still written by the loop below.
      if (auto item = login_encrypt_text(lock, value)) {
        XmlElement& p = xml_append_text_child(e, "Parameter", item->data);
        p.set_attribute("name", key);
        p.set_attribute("encoding", "crypt");
        p.set_attribute("salt", item->salt);
        secrets_written.insert(key);
      }
    }
  }
  // Secret parameters still encrypted, unless a newer value was written above.
  if (save_mode != 0) {
    // These are copied as stored, data and salt, so the login store may be locked. Skipping the
    // recorded keys prevents two Parameter elements of one name: if "token" was just written with
    // a new value, its old encrypted one is dropped.
    for (const auto& p : cred.secret_parameters) {
      if (secrets_written.contains(p.key)) continue;
      XmlElement& element = xml_append_text_child(e, "Parameter", p.data);
      element.set_attribute("name", p.key);
      element.set_attribute("encoding", "crypt");
      element.set_attribute("salt", p.salt);
    }
  }
  // Commands sent after sign-in, then the other bookmarks.
  if (!server.post_login_commands.empty()) {
    XmlElement& commands = e.append_child("PostLoginCommands");
    for (const auto& c : server.post_login_commands) xml_append_text_child(commands, "Command", c);
  }
  for (const auto& b : site.bookmarks) {
    XmlElement& element = e.append_child("Bookmark");
    xml_append_text_child(element, "Name", b.name);
    bookmark_write_fields(element, b);
  }
  return e;
}

// Secrets are taken from a copy before it is written, so sites_write_server finds none to store
// whatever the save mode is, and the caller's site keeps its own.
XmlElement sites_write_listed_server(const core::Site& site, const LoginStore& lock,
                                     const core::Options& options) {
  if (!password_choice_pending(options)) return sites_write_server(site, lock, options);
  core::Site kept = site;
  server_forget_secrets(kept.server, kept.credentials);
  return sites_write_server(kept, lock, options);
}

// Mirrors site_tree_read_node: expanded as an attribute, the name as text, the children as nested
// elements. Empty folders are written too, so they survive a save and reload.
void sites_write_tree(XmlElement& parent, std::span<const SiteNode> nodes, const LoginStore& lock,
                      const core::Options& options) {
  for (const auto& node : nodes) {
    if (const auto* folder = node.folder()) {
      XmlElement& f = parent.append_child("Folder");
      f.set_attribute("expanded", flag(folder->expanded));
      f.append_text(folder->name);
      sites_write_tree(f, folder->children, lock, options);
    } else if (const auto* site = node.site()) {
      parent.append_child(sites_write_server(*site, lock, options));
    }
  }
}

namespace {

// The one background write of sites.xml, if any: the process has one settings folder.
BackgroundWrite& sites_background_write() {
  // Created on first use. Both kinds of save and the outcome query must go through this one
  // object, or they could not see each other's writes.
  static BackgroundWrite write;
  return write;
}

}  // namespace

// Gathers the path, the document and the permitted secret forms, so the later write needs neither
// the trees nor the login store nor the options. Only the user's own tree goes in. An empty result
// means that writing is not allowed, which callers treat as success.
std::optional<SitesFileWrite> sites_save_prepare(const SiteTrees& trees, const LoginStore& lock,
                                                 const core::Options& options) {
  if (kiosk_blocks_writing(options)) return std::nullopt;
  SitesFileWrite write{resolve_config_dir() / "sites.xml", xml_new_root(),
                       secret_forms_in_force(options)};
  sites_write_tree(write.root.append_child("Servers"), trees.own_sites, lock, options);
  return write;
}

// Reads nothing but its argument, which is why it can run on the background thread as well as
// directly.
std::expected<void, std::string> sites_save_prepared(const SitesFileWrite& write) {
  if (auto saved = xml_save_secret_file(write.path, write.root, write.kept); !saved) {
    return std::unexpected(xml_file_error_into_string(std::move(saved.error())));
  }
  return {};
}

std::expected<void, std::string> sites_save(const SiteTrees& trees, const LoginStore& lock,
                                            const core::Options& options) {
  sites_background_write().wait();  // an older tree must not land after this one
  const auto write = sites_save_prepare(trees, lock, options);
  if (!write) return {};
  return sites_save_prepared(*write);
}

// True means either that the write was started or that kiosk mode asks for none. After false the
// present state of the tree is not queued, so the caller has to ask again later. Testing for a
// running write first avoids building a document that would be thrown away.
bool sites_save_in_background(const SiteTrees& trees, const LoginStore& lock,
                              const core::Options& options) {
  BackgroundWrite& background = sites_background_write();
  if (background.running()) return false;
  // The document is made here, from the tree as it is now; only the file's write moves.
  auto write = sites_save_prepare(trees, lock, options);
  if (!write) return true;
  // The document moves into the task, which owns it from then on, so the trees may change or go
  // away while the file is being written.
  return background.start([write = std::move(*write)] { return sites_save_prepared(write); });
}

std::optional<std::expected<void, std::string>> sites_background_save_outcome() {
  return sites_background_write().outcome();
}

// ---------------------------------------------------------------------------------------------
// Site paths and names

void sites_assign_paths(SiteTrees& trees) {
  // The stack starts with the root's name because assign_paths takes the leading digit from its
  // first entry. The second tree gets a fresh stack with the other root.
  std::vector<std::string> stack{std::string(kOwnRoot)};
  assign_paths(trees.own_sites, stack);
  stack = {std::string(kPredefinedRoot)};
  assign_paths(trees.predefined_sites, stack);
}

// Starts with one empty component, so the result is never empty and has one entry more than there
// are unescaped slashes. "0/My Sites/A\/B" gives "0", "My Sites" and "A/B"; "a/" gives "a" and an
// empty component.
std::vector<std::string> site_path_split(std::string_view text) {
  std::vector<std::string> components(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/') {
      components.emplace_back();
    } else if (c == '\\') {
      // Takes the next character literally and steps over it. A lone backslash at the very end is
      // dropped.
      if (i + 1 < text.size()) components.back() += text[++i];
    } else {
      components.back() += c;
    }
  }
  return components;
}

std::optional<SitePathPlace> site_path_locate(const SiteTrees& trees, std::string_view path) {
  const auto parts = site_path_split(path);
  // The shortest path that can name a site has the digit, the root's name and the site itself.
  if (parts.size() < 3) return std::nullopt;
  SitePathPlace place;
  // Digit and root name have to agree, so "1/My Sites/x" is refused.
  if (parts[0] == "1" && parts[1] == kPredefinedRoot) {
    place.predefined = true;
  } else if (parts[0] != "0" || parts[1] != kOwnRoot) {
    return std::nullopt;
  }
  const std::vector<SiteNode>* level =
      place.predefined ? &trees.predefined_sites : &trees.own_sites;
  // Earlier components match only folders and the last one only sites, so a folder and a site of
  // the same name at one level don't get in each other's way. For "0/My Sites/Work/Build" the
  // first pass finds the folder Work and descends, and the second finds the site Build, leaving
  // two indices.
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const auto found = std::find_if(level->begin(), level->end(), [&](const SiteNode& node) {
      if (last) return node.site() != nullptr && node.site()->name == parts[i];
      return node.folder() != nullptr && node.folder()->name == parts[i];
    });
    if (found == level->end()) return std::nullopt;
    place.indices.push_back(static_cast<std::size_t>(found - level->begin()));
    if (last) {
      // Points into the tree passed in, so it holds only until that tree is changed.
      place.site = found->site();
    } else {
      level = &found->folder()->children;
    }
  }
  return place;
}

std::optional<core::Site> site_lookup_by_path(const SiteTrees& trees, std::string_view path) {
  const auto place = site_path_locate(trees, path);
  if (!place) return std::nullopt;
  // The pointer is set here: site_path_locate returns a place only after its last step has found a
  // site.
  return site_entry_clone(*place->site);
}

// The names passed in should leave out the item's own current name, or keeping that name would
// count as a clash. White space is refused only at the ends, found by comparing the length before
// and after trimming.
std::optional<std::string> site_name_validate(std::string_view name,
                                              std::span<const std::string> others) {
  if (name.empty()) return "Enter a name.";
  if (core::trim_unicode_whitespace(name).size() != name.size()) {
    return "The name can't start or end with a space.";
  }
  if (contains(others, name)) return "Something with that name already exists here.";
  return std::nullopt;
}

// Counts up until a name is free, which ends because the list is finite. With "A" and "Copy of A"
// taken, "A" gives "Copy (2) of A".
std::string site_unique_copy_name(std::span<const std::string> names, std::string_view name) {
  if (!contains(names, name)) return std::string(name);
  std::string candidate = "Copy of " + std::string(name);
  for (int n = 2; contains(names, candidate); ++n) {
    candidate = "Copy (" + std::to_string(n) + ") of " + std::string(name);
  }
  return candidate;
}

// The pointers lead into the nodes themselves, so changes through them change the tree. Adding or
// removing nodes can leave them dangling, so collect them again afterwards.
std::vector<core::Site*> sites_flatten(std::vector<SiteNode>& nodes) {
  std::vector<core::Site*> out;
  flatten_into(nodes, out);
  return out;
}

std::vector<const core::Site*> sites_flatten(const std::vector<SiteNode>& nodes) {
  std::vector<const core::Site*> out;
  flatten_into(nodes, out);
  return out;
}

}  // namespace quillon::storage
