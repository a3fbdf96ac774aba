#pragma once
// The quick-connect bar's inputs and the quick-connect action: reading a typed server address
// ("sftp://user:password@host:2222/path", "[::1]:21", "host") together with the user, password
// and port fields into a server record and an optional remote folder.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/server.hpp"
#include "core/server_path.hpp"
#include "gui/app_command.hpp"
#include "gui/state/window_parts.hpp"

namespace quillon::gui {

class Ui;

// The four texts of the bar, kept in the application state and never saved.
struct QuickconnectFields {
  std::string host = {};  // the whole address
  std::string user = {};
  std::string password = {};  // shown masked
  std::string port = {};

  friend bool operator==(const QuickconnectFields&, const QuickconnectFields&) = default;
};

// A refusal: the message box's title and text.
struct QuickconnectError {
  std::string_view title;
  std::string text;

  friend bool operator==(const QuickconnectError&, const QuickconnectError&) = default;
};

inline constexpr std::string_view kQuickconnectTitle = "Quick connect";
inline constexpr std::string_view kAddressErrorTitle = "Couldn't read that server address";

// What the address and the fields make: a new server record with its sign-in and the folder
// to open (none for no path or "/").
struct QuickconnectTarget {
  core::Server server;
  core::Credentials credentials;
  std::optional<core::ServerPath> path;
};

// Reads the four fields; changes nothing.
std::expected<QuickconnectTarget, QuickconnectError> quickconnect_parse(
    const QuickconnectFields& fields);

// The port field after a frame: every character but the ASCII digits removed, cut to 5.
std::string quickconnect_clean_port(std::string_view text);

// Moves a password written inside the address into the masked password field, so that the
// address text shown in the host field carries none. The user name stays in the address and
// the outcome of quickconnect_parse is unchanged. Does nothing when the address has no user
// name or no password.
void quickconnect_hide_address_password(QuickconnectFields& fields);

// The address with the password of its user info (if any) replaced by "****", for showing it.
std::string mask_address_password(std::string_view address);

// The menu text of a recent server: scheme, "://", user ("anonymous" for an anonymous
// sign-in), "@", and the address with its port.
std::string recent_server_label(const core::Site& site);

// A recent connection chosen from the bar's menu: the host field becomes its scheme, "://" and
// host, the user field its user name ("anonymous" for an anonymous sign-in), the port field its
// port; the password field is kept.
void quickconnect_fill_from_recent(QuickconnectFields& fields, const core::Site& site);

// What the bar followed last: the active tab's session and the server and user it connects
// with (none before the tab was ever connected).
struct QuickconnectFollow {
  std::uint64_t session_id = 0;
  std::optional<core::Server> server;
  std::string user;
  // The fields as the bar filled them from that server, until an address of another is typed.
  std::optional<QuickconnectFields> filled;
};

// The bar follows the active tab: when another tab becomes active, or the active one connects
// elsewhere, and the fields do not already name that server and user, they take its scheme and
// host, user and port, and the password field (another server's) is emptied. Typing in the
// fields while the tab stays as it is changes nothing here, but for an address of another
// server typed over the one filled in: the user and port filled in with it (not typed) go.
void quickconnect_follow_tab(QuickconnectFields& fields, QuickconnectFollow& follow,
                             std::uint64_t session_id, const core::Site* site);

// The quick-connect bar view: the four fields, "Open" and the recent connections' menu.
std::optional<AppCommand> gui_quickconnect_bar(Ui& ui, UserDocuments& documents,
                                               Workspace& workspace, ViewStateStore& views);

}  // namespace quillon::gui
