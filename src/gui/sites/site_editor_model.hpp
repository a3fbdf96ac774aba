#pragma once
// The site editor's rules, without the toolkit: the usual port, copying the typed fields into
// the record, loading them back, changing the protocol, the sign-in method, the pages a
// protocol shows, the labels that follow the protocol, the rules of the service-field rows,
// the address subtitle and colours of the tree, and the connection-type picker's groups.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptors.hpp"
#include "core/server.hpp"
#include "gui/sites/site_manager_model.hpp"
#include "gui/widgets/theme.hpp"

namespace quillon::gui {

inline constexpr std::string_view kPortMessage = "Ports run from 1 to 65535.";
inline constexpr std::string_view kServerFolderMessage =
    "The server folder needs to be a full path, such as /home/me.";
inline constexpr std::string_view kPasswordsNotKept =
    "Quillon isn't keeping passwords right now, so this site will ask for one each time you "
    "connect instead.";
inline constexpr std::string_view kBrowserRedirect = "http://127.0.0.1:53682/";

// The port an empty port text stands for: the protocol's default port (one rule with the
// connection code and the address subtitle).
std::uint16_t protocol_usual_port(core::Protocol protocol);
// Cloud services here are the ids from 7 up.
constexpr bool protocol_is_cloud(core::Protocol protocol) { return protocol >= core::kProtocolS3; }

// Copies the buffer into the site: the clock shift, the connection limit while capped, the
// port and the default server folder. The first problem's message (the port's first).
std::optional<std::string> site_editor_apply_fields(const SiteEditorBuffer& buffer,
                                                    core::Site& site);
// Copies the typed server folder into place `index` and checks the place; its message.
std::optional<std::string> site_editor_set_bookmark_remote_dir(std::string_view text,
                                                               core::Site& site, std::size_t index);
// Reloads the buffer when the selection differs from the one it was loaded for.
void site_editor_load_buffers(SiteManagerModel& model);

// Applies a newly picked protocol: a fixed API host replaces the host (and a fixed host of the
// old protocol is cleared), a port text equal to the old usual port is emptied, a sign-in
// method the new protocol lacks becomes Ask each time. The password (and its encrypted form)
// is dropped when the host changes or the credential means something else for the new
// protocol, so that a secret never goes to a server it was not typed for.
void site_editor_set_protocol(core::Site& site, std::string& port_text, core::Protocol protocol);

// The sign-in methods the "Method" list offers for the protocol: those the protocol offers, in
// the one order of their numbers whatever the protocol, so that a place in the list always
// means the same method.
std::vector<core::LogonType> site_editor_logon_types(core::Protocol protocol);
// The name the "Method" list shows for a method of the protocol: a site that signs in through
// the browser keeps its sign-in where other sites keep a password, and says "Browser sign-in"
// for it; every other method by its own name.
std::string_view site_editor_logon_type_name(core::Protocol protocol, core::LogonType type);

// The user picked sign-in method `type` for a site of `protocol`: the refusal's message when
// passwords are not kept and the method needs one (the site then asks each time). Anonymous
// fills in FTP's anonymous user and password only for the FTP kinds; any other server signs
// in anonymously without them, and what the user typed stays for a later method.
std::optional<std::string> site_editor_pick_logon_type(core::Credentials& credentials,
                                                       core::LogonType type, bool passwords_kept,
                                                       core::Protocol protocol);

// The pages a protocol shows, in tab order (0 Server, 1 Startup, 2 Throughput, 3 Names,
// 4 Quirks, 5 Encryption), and the page to show for a current index.
std::vector<std::int64_t> site_editor_pages(core::Protocol protocol);
std::int64_t site_editor_page_for(std::int64_t page, core::Protocol protocol);
std::string_view site_editor_page_title(std::int64_t page);

// Rows and labels of the "Where" and "Sign in" sections.
bool site_editor_shows_address(core::Protocol protocol);
bool site_editor_shows_encryption(core::Protocol protocol);
// No backend of this program serves the protocol (engine/protocol_registry.hpp): the editor
// says it can't connect yet, and the type picker marks it.
bool site_editor_shows_unsupported(core::Protocol protocol);
bool site_editor_browser_sign_in(core::Protocol protocol);
std::string site_editor_address_label(core::Protocol protocol);
std::string site_editor_password_label(core::Protocol protocol);
// A browser sign-in site is authorised while it holds a password or an encrypted one.
bool site_editor_authorised(const core::Credentials& credentials);
// "Sign out": forgets the saved sign-in.
void site_editor_sign_out(core::Credentials& credentials);
// The FTP encryption choices and their protocol ids.
struct FtpEncryptionChoice {
  std::string_view text;
  core::Protocol protocol;
};
std::span<const FtpEncryptionChoice> ftp_encryption_choices();

// --- Service fields --------------------------------------------------------------------------

// A row's value: the stored text (even when empty), else the field's default.
std::string site_field_read(const core::Site& site, const core::SiteField& field);
// What a row's value becomes after it is drawn: digits only for a number, "1" or "0" for a
// check box, a listed value for a fixed choice; other kinds keep it.
std::string site_field_settle(const core::SiteField& field, std::string value);
// Writes a row's value when it differs from what the row read: the default is stored as no
// value. True when it was written (the derive hook then runs with the value).
bool site_field_store(core::Site& site, const core::SiteField& field, std::string_view read,
                      std::string_view value);
// The Encryption page's fields and the SFTP quirks' (checkbox text, key) pairs.
std::span<const core::SiteField> crypt_site_fields();
struct SftpQuirk {
  std::string_view text;
  std::string_view key;
};
std::span<const SftpQuirk> sftp_quirks();

// --- Tree looks ------------------------------------------------------------------------------

// The subtitle of a site: the host (":" and the port when not the usual one, with the port);
// without a host the protocol's display name (with the port) or short name; without the port
// a service with a fixed API host shows its short name.
std::string site_address_label(const core::Site& site, bool with_port);
Color site_protocol_colour(core::Protocol protocol, bool dark);
// The swatch of a site colour (taken modulo 8); none for 0.
std::optional<Color> site_colour_swatch(std::int32_t colour);
// The empty state's text for a folder of `children` entries.
std::string site_folder_summary(std::size_t children);

// --- Connection-type picker ------------------------------------------------------------------

struct ProtocolPickerGroup {
  std::string_view title;
  std::vector<core::Protocol> entries;
};
// The groups and entries the search text lists (trimmed and lower-cased): connectable types
// whose display name, short name, URL scheme or group title contains it.
std::vector<ProtocolPickerGroup> protocol_picker_filter(std::string_view search);

}  // namespace quillon::gui
