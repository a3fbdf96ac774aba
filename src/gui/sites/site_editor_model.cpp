/*
 * Moves a site between its stored form and what the site manager's editor shows, and answers what
 * the editor offers for each connection type. site_editor_load_buffers fills the text buffer from
 * the selected site or place, and site_editor_apply_fields parses that buffer back into a site, so
 * the buffer must be loaded for the same site before it is applied. Changing the connection type
 * goes through site_editor_set_protocol, which also decides which host, port text and credentials
 * may follow the site. The optional settings are described by constant tables and pass through
 * read, settle and store helpers keyed by name. The remaining functions choose labels, pages,
 * colours and picker entries from the type alone or from a site's own values.
 */
#include "gui/sites/site_editor_model.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/server_path.hpp"
#include "core/unicode.hpp"
#include "engine/protocol_registry.hpp"
#include "storage/recent_bookmarks.hpp"

namespace quillon::gui {

namespace {

using core::LogonType;
using core::Protocol;
using core::SiteField;
using core::SiteFieldChoice;
using core::SiteFieldKind;

std::string_view trimmed(std::string_view text) { return core::trim_unicode_whitespace(text); }

// A range test on the numeric ids, both ends included. It holds only while the ids from
// kProtocolGcs to kProtocolBox stay contiguous, so a type with a user-chosen host must not get an
// id between them.
bool has_fixed_service_host(Protocol protocol) {
  return protocol >= core::kProtocolGcs && protocol <= core::kProtocolBox;
}

// 1 to 65535 with at most one leading "+"; none for anything else.
std::optional<std::uint16_t> parse_site_port(std::string_view text) {
  // Only one sign is removed: "+22" gives 22, while "++22" fails the digit test below and "+"
  // alone is caught as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // 32 bits leave room to see values that are too large: "70000" converts and is refused by the
  // range test, while "99999999999" makes from_chars report an error. Leading zeros are accepted,
  // so "0022" gives 22.
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Parses a typed server folder for the site's path style: none (the folder stays) when it
// does not parse; an empty text clears it.
std::optional<std::optional<core::ServerPath>> parse_folder(std::string_view text,
                                                            core::ServerType type) {
  // Two levels of optional keep two outcomes apart. The outer one is empty when the text can't be
  // parsed, and the caller then leaves its folder alone; the inner one is empty when the text was
  // blank, and the caller stores that to clear the folder.
  text = trimmed(text);
  if (text.empty()) return std::optional<core::ServerPath>{};
  auto path = core::server_path_parse(text, type);
  if (!path) return std::nullopt;
  return std::optional<core::ServerPath>{std::move(*path)};
}

// Each entry is a connection type of its own, so picking an encryption means changing the site's
// protocol rather than a separate setting.
constexpr std::array<FtpEncryptionChoice, 4> kFtpEncryption = {{
    {"TLS when available (explicit)", core::kProtocolFtp},
    {"TLS required (explicit)", core::kProtocolFtpes},
    {"TLS required (implicit)", core::kProtocolFtps},
    {"Off: plain text", core::kProtocolInsecureFtp},
}};

// The first entry is also the field's default below. site_field_settle falls back to the first
// entry for an unknown value, so keeping the two equal makes such a value settle on the default.
constexpr std::array<SiteFieldChoice, 3> kCryptNameChoices = {{
    {"standard", "Encrypt"},
    {"obfuscate", "Obfuscate (lightly scrambled)"},
    {"off", "Leave readable"},
}};
constexpr std::array<SiteFieldChoice, 2> kCryptEncodingChoices = {{
    {"base32", "base32 (works everywhere)"},
    {"base64", "base64 (shorter names, needs a case-sensitive server)"},
}};
// The default text in each entry is part of the meaning of saved sites: site_field_store passes an
// empty text instead of a value equal to the default, and site_field_read returns the default when
// the key is absent. Changing a default here would therefore change how sites without that key are
// read. The keys must stay as they are too, or settings stored under them are no longer found.
constexpr std::array<SiteField, 8> kCryptFields = {{
    {SiteFieldKind::CheckBox,
     {},
     "crypt_enabled",
     "Encrypt files and names on this server",
     "0",
     "Everything Quillon stores under the encrypted folder is encrypted on your computer first. "
     "Compatible with rclone's crypt remotes.",
     false,
     false},
    {SiteFieldKind::Text,
     {},
     "crypt_remote",
     "Encrypted folder:",
     "/",
     "Folder on the server that holds the encrypted files, e.g. /backup or /bucket/secret. "
     "Quillon shows it as /.",
     false,
     false},
    {SiteFieldKind::Secret,
     {},
     "crypt_password",
     "Encryption password:",
     "",
     "Needed to read the files again. If you lose it, the files can't be recovered.",
     false,
     false},
    {SiteFieldKind::Secret,
     {},
     "crypt_password2",
     "Salt (second password):",
     "",
     "Optional, but must match if the folder was set up with one (rclone's password2).",
     false,
     false},
    {SiteFieldKind::Choice, kCryptNameChoices, "crypt_filename_encryption",
     "File names:", "standard", "Must match how the folder was set up.", false, true},
    {SiteFieldKind::CheckBox,
     {},
     "crypt_directory_name_encryption",
     "Encrypt folder names too",
     "1",
     "Only applies when file names are encrypted or obfuscated.",
     false,
     true},
    {SiteFieldKind::Choice, kCryptEncodingChoices, "crypt_filename_encoding",
     "Name encoding:", "base32", "", false, true},
    {SiteFieldKind::Text,
     {},
     "crypt_suffix",
     "Suffix for readable names:",
     ".bin",
     "Added to file names when names are left readable. \"none\" adds nothing.",
     false,
     true},
}};

// Pairs of the text shown and the name of the setting it stands for; the name is what identifies
// the quirk, so the text can be reworded freely.
constexpr std::array<SftpQuirk, 3> kSftpQuirks = {{
    {"Tolerate malformed file attributes", "sftp.ignore_invalid_attribute_flags"},
    {"Leave symbolic links unresolved (no readlink)", "sftp.no_readlink"},
    {"Skip the long-form folder listing", "sftp.readdir_no_longname"},
}};

// Built once on first use and shared by later calls. The order here is the order in the picker,
// both of the groups and within them. An id missing from the groups can't be reached through
// protocol_picker_filter, whatever is searched for, and an id listed twice would show up twice.
const std::array<ProtocolPickerGroup, 9>& picker_groups() {
  static const std::array<ProtocolPickerGroup, 9> groups = {{
      {"Servers", {0, 1, 3, 4, 6, 37, 38}},
      {"WebDAV", {9, 19}},
      {"Object storage", {7, 17, 11, 10, 12, 13, 8, 39, 42, 43, 44, 45}},
      {"Cloud drives",
       {14, 15, 16, 18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 35, 55, 61, 62, 63}},
      {"Encrypted cloud drives", {31, 32, 33, 34}},
      {"Photos and media", {36, 46, 47}},
      {"File hosting", {48, 49, 50, 51, 52, 53, 54}},
      {"Business file sharing", {56, 57, 58, 59, 60}},
      {"Read-only sources", {40, 41}},
  }};
  return groups;
}

}  // namespace

std::uint16_t protocol_usual_port(Protocol protocol) {
  return core::protocol_default_port(protocol);
}

// Applies what it can and reports one problem. A bad port leaves the old port in place but doesn't
// stop the folder from being parsed and stored; a bad folder leaves the old folder. When both are
// bad, the port's message is the one returned.
std::optional<std::string> site_editor_apply_fields(const SiteEditorBuffer& buffer,
                                                    core::Site& site) {
  core::Server& server = site.server;
  server.timezone_offset =
      static_cast<std::int32_t>(buffer.clock_hours * 60 + buffer.clock_minutes);
  // A limit of 0 is left alone. The buffer shows 1 for it, so writing the buffer back would turn 0
  // into 1 without the user having changed anything. Any other limit is held between 1 and 10, so
  // a typed 25 becomes 10.
  if (server.max_connections != 0) {
    server.max_connections =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(buffer.connection_limit, 1, 10));
  }
  std::optional<std::string> message;
  const std::string_view port_text = trimmed(buffer.port_text);
  // Blank means the usual port of the site's current type, the reverse of
  // site_editor_load_buffers, which leaves the text blank for that port.
  if (port_text.empty()) {
    server.port = protocol_usual_port(server.protocol);
  } else if (const auto port = parse_site_port(port_text)) {
    server.port = *port;
  } else {
    message = std::string(kPortMessage);
  }
  auto folder = parse_folder(buffer.server_folder_text, server.server_type);
  if (!folder) return message ? message : std::string(kServerFolderMessage);
  site.bookmark.remote_dir = std::move(*folder);
  return message;
}

// An index past the end changes nothing and gives no message. Text that doesn't parse leaves the
// place untouched, and blank text removes its folder. After a change, the result is whatever
// bookmark_validate says about the place among the site's others.
std::optional<std::string> site_editor_set_bookmark_remote_dir(std::string_view text,
                                                               core::Site& site,
                                                               std::size_t index) {
  if (index >= site.bookmarks.size()) return std::nullopt;
  auto folder = parse_folder(text, site.server.server_type);
  if (!folder) return std::string(kServerFolderMessage);
  core::Bookmark& place = site.bookmarks[index];
  place.remote_dir = std::move(*folder);
  const core::Bookmark candidate = place;
  return storage::bookmark_validate(site.bookmarks, candidate, index);
}

void site_editor_load_buffers(SiteManagerModel& model) {
  // Loads only when the selection differs from the one loaded last. Without this, a repeated call
  // would overwrite what the user is typing with the stored values. To force a reload for the same
  // selection, model.loaded has to be reset first.
  if (model.loaded && *model.loaded == model.selection) return;
  model.loaded = model.selection;
  SiteEditorBuffer& buffer = model.buffer;
  // Cleared before the site is looked up, so that with no site selected the buffer holds defaults
  // and not the previous site's text.
  buffer = SiteEditorBuffer{};
  const core::Site* site = selected_site(model);
  if (site == nullptr) return;
  // A place has only its folder in the buffer, so the port, clock and limit stay at their
  // defaults. A place index out of range falls through and loads the site's own values.
  if (model.selection.kind == SiteSelectionKind::Place &&
      model.selection.place_index < site->bookmarks.size()) {
    const auto& folder = site->bookmarks[model.selection.place_index].remote_dir;
    if (folder) buffer.server_folder_text = core::server_path_display(*folder);
    return;
  }
  const core::Server& server = site->server;
  if (server.port != protocol_usual_port(server.protocol)) {
    buffer.port_text = std::to_string(server.port);
  }
  if (site->bookmark.remote_dir) {
    buffer.server_folder_text = core::server_path_display(*site->bookmark.remote_dir);
  }
  // Division and remainder both round toward zero, so a negative offset gives two parts of the
  // same sign: -90 becomes -1 hour and -30 minutes, and site_editor_apply_fields adds them up to
  // -90 again.
  buffer.clock_hours = server.timezone_offset / 60;
  buffer.clock_minutes = server.timezone_offset % 60;
  buffer.connection_limit = server.max_connections != 0 ? server.max_connections : 1;
}

// Changes the type and then drops what must not follow the site to it. The order matters: the old
// type and host are kept first, because the port, sign-in and password decisions below compare
// against them. Picking the type the site already has returns at once and keeps everything.
void site_editor_set_protocol(core::Site& site, std::string& port_text, Protocol protocol) {
  core::Server& server = site.server;
  const Protocol old = server.protocol;
  if (protocol == old) return;
  server.protocol = protocol;
  const std::string old_host_text = server.host;
  const std::string_view fixed = core::protocol_default_host(protocol);
  const std::string_view old_fixed = core::protocol_default_host(old);
  // A type with a default host replaces even a typed one. Leaving such a type clears the host only
  // if it is still that default; a host the user typed stays.
  if (!fixed.empty()) {
    server.host = std::string(fixed);
  } else if (!old_fixed.empty() && server.host == old_fixed) {
    server.host.clear();
  }
  // Only the old type's usual port is dropped, so the blank text later gives the new type's usual
  // port. With an old usual port of 22, "22" is cleared but "2222" is kept. server.port itself
  // changes only when the buffer is applied.
  if (trimmed(port_text) == std::to_string(protocol_usual_port(old))) port_text.clear();
  core::Credentials& credentials = site.credentials;
  const std::vector<LogonType> offered = core::protocol_logon_types(protocol);
  const auto offers = [&](LogonType type) {
    return std::find(offered.begin(), offered.end(), type) != offered.end();
  };
  // The anonymous user and password are FTP's custom: they never follow the site to another
  // kind of server, where they would be shown (as an access key, say) and sent once another
  // method is picked. A user or password the user typed is never taken for them. The anonymous
  // sign-in a new site starts with becomes a password sign-in; an anonymous sign-in chosen on
  // another kind of server stays while the new one offers it.
  if (!core::protocol_is_ftp(protocol) && credentials.logon_type == LogonType::Anonymous &&
      credentials.user == "anonymous" && credentials.password == core::kAnonymousPassword) {
    credentials.user.clear();
    credentials.password.clear();
    if (core::protocol_is_ftp(old)) {
      credentials.logon_type = offers(LogonType::Password) ? LogonType::Password : LogonType::Ask;
    }
  }
  // Comes after the anonymous case, which would otherwise end here as Ask instead of becoming a
  // password sign-in. The account goes too, as it belonged to the sign-in method that was dropped.
  if (!offers(credentials.logon_type)) {
    credentials.logon_type = LogonType::Ask;
    credentials.account.clear();
  }
  // A stored secret survives only if both types call it the same, neither signs in through the
  // browser and the host is unchanged. Going from S3 to Swift turns "Secret access key:" into
  // "Password or API key:", so it is dropped. Both the plain and the encrypted form have to go, or
  // the old secret could still be sent to the new server.
  const bool meaning_changed =
      site_editor_password_label(old) != site_editor_password_label(protocol) ||
      site_editor_browser_sign_in(old) || site_editor_browser_sign_in(protocol);
  if (server.host != old_host_text || meaning_changed) {
    credentials.password.clear();
    credentials.encrypted_password.reset();
  }
  // Back on FTP, an anonymous sign-in with nothing typed shows FTP's anonymous user again.
  if (core::protocol_is_ftp(protocol) && !core::protocol_is_ftp(old) &&
      credentials.logon_type == LogonType::Anonymous && credentials.user.empty() &&
      credentials.password.empty()) {
    core::credentials_set_logon_type(credentials, LogonType::Anonymous);
  }
}

// Sorted by enum value, so the choices don't depend on the order in which the protocol lists them.
std::vector<LogonType> site_editor_logon_types(Protocol protocol) {
  std::vector<LogonType> offered = core::protocol_logon_types(protocol);
  std::sort(offered.begin(), offered.end());
  return offered;
}

// Only the name differs: a browser sign-in is still LogonType::Password in the site's credentials.
std::string_view site_editor_logon_type_name(Protocol protocol, LogonType type) {
  if (type == LogonType::Password && site_editor_browser_sign_in(protocol)) {
    return "Browser sign-in";
  }
  return core::logon_type_name(type);
}

std::optional<std::string> site_editor_pick_logon_type(core::Credentials& credentials,
                                                       LogonType type, bool passwords_kept,
                                                       Protocol protocol) {
  // Leaving the anonymous sign-in, its user and placeholder password go with it: the user is
  // to type their own, and a hidden password they never typed would be sent as theirs.
  if (credentials.logon_type == LogonType::Anonymous && type != LogonType::Anonymous &&
      credentials.user == "anonymous" && credentials.password == core::kAnonymousPassword) {
    credentials.user.clear();
    credentials.password.clear();
  }
  // Outside FTP only the type is set. Going through credentials_set_logon_type would bring in
  // FTP's anonymous user, which means nothing to another kind of server.
  if (type == LogonType::Anonymous && !core::protocol_is_ftp(protocol)) {
    credentials.logon_type = type;
    credentials.account.clear();
    return std::nullopt;
  }
  // When passwords aren't kept, the two methods that would store one become Ask, and the returned
  // message tells the user why the choice wasn't taken. An empty result means the choice stands.
  if (passwords_kept || (type != LogonType::Password && type != LogonType::Account)) {
    core::credentials_set_logon_type(credentials, type);
    return std::nullopt;
  }
  credentials.logon_type = LogonType::Ask;
  credentials.account.clear();
  return std::string(kPasswordsNotKept);
}

// The numbers are fixed page ids that index the titles in site_editor_page_title, not positions in
// the list. A cloud type that isn't SFTP gets 0, 1, 2 and 5, and the last one keeps its number
// although 3 and 4 are left out.
std::vector<std::int64_t> site_editor_pages(Protocol protocol) {
  std::vector<std::int64_t> pages = {0, 1, 2};
  if (!protocol_is_cloud(protocol)) pages.push_back(3);
  if (protocol == core::kProtocolSftp) pages.push_back(4);
  pages.push_back(5);
  return pages;
}

// Keeps the open page when the type changes, if the new type has it. Page 4 exists only for SFTP,
// so moving from there to another type lands on page 0.
std::int64_t site_editor_page_for(std::int64_t page, Protocol protocol) {
  const std::vector<std::int64_t> pages = site_editor_pages(protocol);
  return std::find(pages.begin(), pages.end(), page) != pages.end() ? page : 0;
}

std::string_view site_editor_page_title(std::int64_t page) {
  static constexpr std::array<std::string_view, 6> kTitles = {"Server", "Startup", "Throughput",
                                                              "Names",  "Quirks",  "Encryption"};
  // A number outside 0 to 5 gets the last title, so the array is never read out of bounds.
  return page >= 0 && page < 6 ? kTitles[static_cast<std::size_t>(page)] : kTitles[5];
}

bool site_editor_shows_address(Protocol protocol) {
  return !has_fixed_service_host(protocol) && core::protocol_descriptor(protocol).host.empty();
}

bool site_editor_shows_encryption(Protocol protocol) { return core::protocol_is_ftp(protocol); }

bool site_editor_shows_unsupported(Protocol protocol) { return !engine::protocol_built(protocol); }

// B2 is taken out of the fixed-host range because it signs in with an application key. Outside
// that range, the descriptor's oauth flag decides.
bool site_editor_browser_sign_in(Protocol protocol) {
  return (has_fixed_service_host(protocol) && protocol != core::kProtocolB2) ||
         core::protocol_descriptor(protocol).oauth;
}

// The types named here take precedence over the descriptor's own label, which is used for the
// others when it has one.
std::string site_editor_address_label(Protocol protocol) {
  switch (protocol) {
    case core::kProtocolS3:
    case core::kProtocolAzureFiles:
    case core::kProtocolAzureBlob:
      return "Endpoint:";
    case core::kProtocolSwift:
      return "Auth URL:";
    default:
      break;
  }
  const auto& label = core::protocol_descriptor(protocol).host_label;
  return label ? std::string(*label) : "Server address:";
}

// More than display text: site_editor_set_protocol compares these labels to decide whether a
// stored password still means the same thing. Giving two types different wording makes a switch
// between them drop the password, and giving them the same wording can let it carry over.
std::string site_editor_password_label(Protocol protocol) {
  switch (protocol) {
    case core::kProtocolS3:
      return "Secret access key:";
    case core::kProtocolAzureFiles:
    case core::kProtocolAzureBlob:
      return "Account key:";
    case core::kProtocolSwift:
      return "Password or API key:";
    case core::kProtocolB2:
      return "Application key:";
    default:
      break;
  }
  const auto& label = core::protocol_descriptor(protocol).pass_label;
  return label ? std::string(*label) : "Password:";
}

// An encrypted password counts as well as a plain one, which is why site_editor_sign_out has to
// clear both; with one left, the site would still show as signed in.
bool site_editor_authorised(const core::Credentials& credentials) {
  return !credentials.password.empty() || credentials.encrypted_password.has_value();
}

void site_editor_sign_out(core::Credentials& credentials) {
  credentials.password.clear();
  credentials.encrypted_password.reset();
}

std::span<const FtpEncryptionChoice> ftp_encryption_choices() { return kFtpEncryption; }

std::string site_field_read(const core::Site& site, const SiteField& field) {
  const auto found = site.server.extra_settings.find(field.key);
  if (found != site.server.extra_settings.end()) return found->second;
  return std::string(field.default_value);
}

// Brings typed or loaded text into a form the field can hold. A number keeps only its digits, so
// "-12a" becomes "12" and "abc" becomes empty. A check box becomes "1" or "0", and an unknown
// choice becomes the first one, or stays as it is if the field has no choices.
std::string site_field_settle(const SiteField& field, std::string value) {
  switch (field.kind) {
    case SiteFieldKind::Number:
      std::erase_if(value, [](char c) { return c < '0' || c > '9'; });
      return value;
    case SiteFieldKind::CheckBox:
      return core::site_field_checkbox_on(value) ? "1" : "0";
    case SiteFieldKind::Choice: {
      for (const SiteFieldChoice& choice : field.choices) {
        if (choice.value == value) return value;
      }
      return field.choices.empty() ? value : std::string(field.choices.front().value);
    }
    default:
      return value;
  }
}

bool site_field_store(core::Site& site, const SiteField& field, std::string_view read,
                      std::string_view value) {
  // Compares with the value read earlier, so merely showing a field doesn't write to the site. The
  // result tells the caller whether anything was changed.
  if (value == read) return false;
  core::server_set_extra_setting(site.server, field.key,
                                 value == field.default_value ? std::string_view{} : value);
  return true;
}

std::span<const SiteField> crypt_site_fields() { return kCryptFields; }
std::span<const SftpQuirk> sftp_quirks() { return kSftpQuirks; }

// The long form shows the port only when it isn't the usual one, such as "host:2222". The short
// form shows the host only for types whose address the user enters; for the others the host is the
// same service each time, so the type's short name says more. A blank host gives a type name in
// both forms.
std::string site_address_label(const core::Site& site, bool with_port) {
  const core::Server& server = site.server;
  const std::string_view host = trimmed(server.host);
  if (host.empty()) {
    return std::string(with_port ? core::protocol_display_name(server.protocol)
                                 : core::protocol_short_name(server.protocol));
  }
  if (with_port) {
    if (server.port == protocol_usual_port(server.protocol)) return std::string(host);
    return std::string(host) + ":" + std::to_string(server.port);
  }
  if (!site_editor_shows_address(server.protocol)) {
    return std::string(core::protocol_short_name(server.protocol));
  }
  return std::string(host);
}

Color site_protocol_colour(Protocol protocol, bool dark) {
  struct Pair {
    std::uint32_t light;
    std::uint32_t dark;
  };
  // The pair for types not listed below, so a new type gets a usable colour in both modes without
  // a case of its own.
  Pair pair{0x1D4ED8, 0x60A5FA};
  switch (protocol) {
    case 0:
    case 3:
    case 4:
      pair = {0x1D4ED8, 0x38BDF8};
      break;
    case 1:
      pair = {0x166534, 0x22C55E};
      break;
    case 6:
      pair = {0x92400E, 0xF59E0B};
      break;
    case 7:
      pair = {0x9A3412, 0xF97316};
      break;
    case 8:
      pair = {0x0F766E, 0x14B8A6};
      break;
    case 9:
      pair = {0x6D28D9, 0xA78BFA};
      break;
    case 10:
    case 11:
      pair = {0x0369A1, 0x0EA5E9};
      break;
    case 12:
      pair = {0xBE123C, 0xF43F5E};
      break;
    case 13:
    case 14:
      pair = {0x854D0E, 0xEAB308};
      break;
    case 15:
    case 16:
      pair = {0x1D4ED8, 0x3B82F6};
      break;
    case 17:
      pair = {0xB91C1C, 0xEF4444};
      break;
    case 18:
      pair = {0x4338CA, 0x6366F1};
      break;
    default:
      break;
  }
  return rgb(dark ? pair.dark : pair.light);
}

std::optional<Color> site_colour_swatch(std::int32_t colour) {
  static constexpr std::array<std::uint32_t, 8> kSwatches = {
      0, 0xFF8282, 0x82FF82, 0x82A0FF, 0xFFFF82, 0x82FFFF, 0xFF82FF, 0xFFC864};
  // Wraps any number into 0 to 7. The added 8 is needed because % keeps the sign in C++: -1 gives
  // -1, then 7, the last swatch. 9 gives 1, and 8 gives 0, which means no colour; the first array
  // entry only fills that slot.
  const std::int32_t index = ((colour % 8) + 8) % 8;
  if (index == 0) return std::nullopt;
  return rgb(kSwatches[static_cast<std::size_t>(index)]);
}

std::string site_folder_summary(std::size_t children) {
  if (children == 0) return "An empty group. Add a site to it with +.";
  if (children == 1) return "1 site in this group.";
  return std::to_string(children) + " sites in this group.";
}

// Matches without regard to case. A hit on a group's title lists the whole group, so "webdav"
// shows both entries of "WebDAV"; otherwise an entry is listed if its display name, short name or
// URL scheme contains the text. Blank text lists everything. The order of picker_groups is kept,
// which the picker needs: it joins the entries into one list and counts its rows in the same order
// to place the highlight.
std::vector<ProtocolPickerGroup> protocol_picker_filter(std::string_view search) {
  const std::string needle = core::utf8_to_lower(trimmed(search));
  const auto contains = [&](std::string_view text) {
    return core::utf8_to_lower(text).find(needle) != std::string::npos;
  };
  std::vector<ProtocolPickerGroup> shown;
  for (const ProtocolPickerGroup& group : picker_groups()) {
    ProtocolPickerGroup listed{group.title, {}};
    const bool title_matches = needle.empty() || contains(group.title);
    for (const Protocol id : group.entries) {
      if (title_matches || contains(core::protocol_display_name(id)) ||
          contains(core::protocol_short_name(id)) || contains(core::protocol_url_scheme(id))) {
        listed.entries.push_back(id);
      }
    }
    // Groups left without entries are dropped, so no bare title is drawn and an empty result means
    // that nothing matched.
    if (!listed.entries.empty()) shown.push_back(std::move(listed));
  }
  return shown;
}

}  // namespace quillon::gui
