#pragma once
// A site: its connection settings (Server), its sign-in data (Credentials) and the site
// manager's own data (Site). All three are plain values; a copy shares nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol.hpp"
#include "core/server_path.hpp"

namespace quillon::core {

// Passive or active FTP data connections; the sites file writes "MODE_DEFAULT",
// "MODE_ACTIVE" and "MODE_PASSIVE".
enum class PasvMode : std::uint8_t {
  Default = 0,  // follow option "Use Pasv mode"
  Active = 1,
  Passive = 2,
};

// The character set of a server's names; the sites file writes "Auto", "UTF-8", "Custom".
enum class EncodingKind : std::uint8_t { Auto = 0, Utf8 = 1, Custom = 2 };

struct ServerEncoding {
  EncodingKind kind = EncodingKind::Auto;
  std::string charset;  // the character set's name, for Custom

  friend bool operator==(const ServerEncoding&, const ServerEncoding&) = default;
};

// Protocol-specific settings, ordered by key byte for byte. Keys and defaults are listed by
// the protocol's descriptor; backends may keep further keys of their own.
using ExtraSettings = std::map<std::string, std::string, std::less<>>;

// The connection settings of a site. The defaults are those of a new site record.
struct Server {
  std::string host;  // host name, IPv4 address, or IPv6 address without brackets
  std::uint16_t port = 21;
  Protocol protocol = kProtocolFtp;
  ServerType server_type = ServerType::Detect;
  std::int32_t timezone_offset = 0;  // minutes added to listed times
  PasvMode pasv_mode = PasvMode::Default;
  std::int32_t max_connections = 0;  // 0: no limit of its own
  ServerEncoding encoding;
  bool bypass_proxy = false;
  std::vector<std::string> post_login_commands;
  ExtraSettings extra_settings;

  friend bool operator==(const Server&, const Server&) = default;
};

// The password as kept under the master password.
struct EncryptedPassword {
  std::string data;
  std::string salt;

  friend bool operator==(const EncryptedPassword&, const EncryptedPassword&) = default;
};

// An extra setting of the secret kind, kept encrypted under the master password.
struct SecretParameter {
  std::string key;
  std::string salt;
  std::string data;

  friend bool operator==(const SecretParameter&, const SecretParameter&) = default;
};

// The sign-in data of a site.
struct Credentials {
  std::string user;
  std::string password;  // in clear while the program runs
  std::string account;   // FTP account (logon type Account)
  std::string key_file;  // private key file (logon type KeyFile)
  std::optional<EncryptedPassword> encrypted_password;
  std::vector<SecretParameter> secret_parameters;
  LogonType logon_type = LogonType::Anonymous;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// A named or unnamed bookmark: a local folder, a server folder and two browsing flags.
struct Bookmark {
  std::string name;
  std::string local_dir;
  std::optional<ServerPath> remote_dir;
  bool sync_browsing = false;  // linked browsing
  bool directory_comparison = false;

  friend bool operator==(const Bookmark&, const Bookmark&) = default;
};

// The colours a site can carry in the site manager.
enum class SiteColour : std::int32_t {
  None = 0,
  Red = 1,
  Green = 2,
  Blue = 3,
  Yellow = 4,
  Cyan = 5,
  Magenta = 6,
  Orange = 7,
};

// A stored site.
struct Site {
  Server server;
  Credentials credentials;
  std::string name;
  std::string comments;
  std::int32_t colour = 0;  // 0..7, see SiteColour
  Bookmark bookmark;        // the site's own unnamed bookmark
  std::vector<Bookmark> bookmarks;
  // "0" or "1" (own or predefined tree), then the root name, the folders and the site's name,
  // each after a "/". Computed when the tree is loaded, never stored.
  std::string site_path;

  friend bool operator==(const Site&, const Site&) = default;
};

// The name the site manager shows for a colour: "None", "Red", ..., "Orange"; empty outside
// 0..7.
std::string_view site_colour_name(std::int32_t colour);

// The password used for anonymous sign-in.
inline constexpr std::string_view kAnonymousPassword = "anonymous@example.com";

inline Site site_clone(const Site& site) { return site; }

// The credentials of a new site: user "anonymous", the anonymous password, logon type
// Anonymous.
Credentials credentials_default();
// Stores the logon type. Anonymous also sets the anonymous user and password; every type
// except Account empties the account.
void credentials_set_logon_type(Credentials& credentials, LogonType type);

// The stored value of an extra setting (even when empty); else the default of the protocol's
// field with that key; else the empty text.
std::string server_get_extra_setting(const Server& server, std::string_view key);
// A non-empty value inserts or replaces the entry; an empty value removes it. Keys and values
// are stored unchanged.
void server_set_extra_setting(Server& server, std::string_view key, std::string_view value);

// The address of the server: the host ("[host]" when it holds ":"), then ":" and the port
// unless always_port is off and the port is the protocol's default.
std::string gui_tab_address_text(const Server& server, bool always_port);
// The site as a URL: "scheme://", the percent-encoded user (and password when asked for and
// not empty) with "@" where the protocol takes a user name, then the address text.
std::string server_url_text(const Site& site, bool with_password);

}  // namespace quillon::core
