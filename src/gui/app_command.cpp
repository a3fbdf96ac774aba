/*
 * Builds the window's commands as a kind plus a variant payload, reads the payload back, compares
 * commands and renders them as text. The factories fix which payload type goes with which kind,
 * and the readers fall back to an empty value when the payload holds another type. Equality and
 * text both start from the kind, since the payload alone does not tell two commands with the same
 * index or flag apart.
 */
#include "gui/app_command.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>

namespace quillon::gui {

namespace {

// Indexed by the numeric value of the kind, so the order here must follow the enumeration. A name
// too many does not compile, but one too few leaves an empty name at the end, and two swapped
// names go unnoticed.
constexpr std::array<std::string_view, kAppCommandKindCount> kKindNames = {
    "SiteManager",
    "CopyConnectionToSiteManager",
    "NewTab",
    "CloseTab",
    "Export",
    "Import",
    "ShowEditedFiles",
    "Exit",
    "NetworkWizard",
    "ClearPrivateData",
    "Settings",
    "Refresh",
    "Filters",
    "ToggleComparison",
    "CompareSize",
    "CompareDate",
    "ToggleHideIdentical",
    "ToggleSyncBrowsing",
    "ToggleFilelistStatusBars",
    "ToggleToolbar",
    "ToggleQuickconnect",
    "ToggleMessageLog",
    "ToggleLocalTree",
    "ToggleRemoteTree",
    "ToggleQueue",
    "ToggleProcessQueue",
    "DefaultFileExistsAction",
    "TransferTypeAuto",
    "TransferTypeAscii",
    "TransferTypeBinary",
    "TogglePreserveTimestamps",
    "ManualTransfer",
    "ToggleSpeedLimits",
    "ConfigureSpeedLimits",
    "CancelOperation",
    "Reconnect",
    "Disconnect",
    "SearchRemote",
    "CustomCommand",
    "ToggleShowHidden",
    "AddBookmark",
    "ManageBookmarks",
    "OpenBookmark",
    "OpenSiteBookmark",
    "About",
    "ShowTlsCiphers",
    "ClearLayoutCache",
    "ToggleDebugLog",
    "ShowRawListing",
    "Quickconnect",
    "ConnectSite",
    "SelectTab",
    "CloseOtherTabs",
    "LocalRefresh",
    "LocalUpload",
    "LocalEnter",
    "LocalOpen",
    "LocalEdit",
    "LocalMkdir",
    "LocalMkdirEnter",
    "LocalNewFile",
    "LocalRename",
    "LocalDelete",
    "LocalShowInFileManager",
    "LocalGoUp",
    "LocalChangeDir",
    "RemoteRefresh",
    "RemoteDownload",
    "RemoteEnter",
    "RemoteViewEdit",
    "RemoteMkdir",
    "RemoteMkdirEnter",
    "RemoteNewFile",
    "RemoteRename",
    "RemoteDelete",
    "RemoteChmod",
    "RemoteCopyUrl",
    "RemoteGoUp",
    "RemoteChangeDir",
    "QueueRemoveSelected",
    "QueueRemoveAll",
    "QueueResetRequeueSelected",
    "QueueResetRequeueAll",
    "QueueClearSuccessful",
    "QueueClearFailed",
};

// Indexed by the numeric value of a path's server type, under the same rule of order: value 1
// prints as "Unix".
constexpr std::array<std::string_view, 11> kServerTypeNames = {
    "Default", "Unix",      "Vms",        "Dos",    "Mvs",           "VxWorks",
    "Zvm",     "HpNonStop", "DosVirtual", "Cygwin", "DosFwdSlashes",
};

// Escapes quotes and backslashes, so that the closing quote stays unambiguous: a"b becomes "a\"b".
// Other characters, line breaks included, pass through as they are.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string server_path_text(const core::ServerPath& path) {
  const auto type = static_cast<std::size_t>(path.server_type);
  std::string segments;
  for (const std::string& segment : path.segments) {
    // Testing the text built so far is enough to place the commas, because even an empty segment
    // adds its two quotes.
    if (!segments.empty()) segments += ", ";
    segments += quote_text(segment);
  }
  // Doubled braces are how fmt prints a single one. A prefix that is present but empty shows as
  // Some(""), distinct from None.
  return fmt::format("ServerPath {{ server_type: {}, prefix: {}, segments: [{}], empty: {} }}",
                     type < kServerTypeNames.size() ? kServerTypeNames[type] : "Default",
                     path.prefix ? fmt::format("Some({})", quote_text(*path.prefix)) : "None",
                     segments, path.empty);
}

// The name of the bool field of the variants that carry one.
std::string_view flag_field_name(AppCommandKind kind) {
  // Kinds other than RemoteCopyUrl get "queue_only", so a new kind with a bool of another meaning
  // needs its own case here.
  return kind == AppCommandKind::RemoteCopyUrl ? "with_password" : "queue_only";
}

}  // namespace

std::string_view app_command_kind_name(AppCommandKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // The bounds check keeps a value cast from outside the enumeration from reading past the table.
  return index < kKindNames.size() ? kKindNames[index] : std::string_view("Unknown");
}

// The argument's type selects the payload alternative, so the index must stay a std::size_t for
// index() to find it again.
AppCommand AppCommand::open_bookmark(std::size_t index) {
  return {AppCommandKind::OpenBookmark, index};
}
AppCommand AppCommand::open_site_bookmark(std::size_t index) {
  return {AppCommandKind::OpenSiteBookmark, index};
}
AppCommand AppCommand::connect_site(std::string site_path) {
  return {AppCommandKind::ConnectSite, std::move(site_path)};
}
AppCommand AppCommand::select_tab(std::size_t index) { return {AppCommandKind::SelectTab, index}; }
AppCommand AppCommand::close_other_tabs(std::size_t index) {
  return {AppCommandKind::CloseOtherTabs, index};
}
AppCommand AppCommand::local_upload(bool queue_only) {
  return {AppCommandKind::LocalUpload, queue_only};
}
AppCommand AppCommand::local_change_dir(std::string path) {
  return {AppCommandKind::LocalChangeDir, std::move(path)};
}
AppCommand AppCommand::remote_download(bool queue_only) {
  return {AppCommandKind::RemoteDownload, queue_only};
}
AppCommand AppCommand::remote_copy_url(bool with_password) {
  return {AppCommandKind::RemoteCopyUrl, with_password};
}
AppCommand AppCommand::remote_change_dir(core::ServerPath path) {
  return {AppCommandKind::RemoteChangeDir, std::move(path)};
}

// Gives 0 for a command without an index, which looks the same as a real index 0; check the kind
// first where that matters.
std::size_t AppCommand::index() const {
  const auto* value = std::get_if<std::size_t>(&payload);
  return value != nullptr ? *value : 0;
}

// The result refers into the command, or to a static empty string when there is no text, so it
// must not be kept beyond the command or a change of its payload.
const std::string& AppCommand::text() const {
  static const std::string kEmpty;
  const auto* value = std::get_if<std::string>(&payload);
  return value != nullptr ? *value : kEmpty;
}

// False stands both for a stored false and for a payload that is no bool.
bool AppCommand::flag() const {
  const auto* value = std::get_if<bool>(&payload);
  return value != nullptr && *value;
}

const core::ServerPath& AppCommand::server_path() const {
  static const core::ServerPath kEmpty;
  const auto* value = std::get_if<core::ServerPath>(&payload);
  return value != nullptr ? *value : kEmpty;
}

// Local folder changes compare by path components, so "/a//b" equals "/a/b". Other kinds need
// equal payloads, and variants holding different types are unequal.
bool app_command_eq(const AppCommand& a, const AppCommand& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == AppCommandKind::LocalChangeDir) return path_eq_components(a.text(), b.text());
  return a.payload == b.payload;
}

// Gives, for example, SelectTab(2), ConnectSite("x") or LocalUpload { queue_only: true }, and the
// bare name where there is no payload. The branches are chosen at compile time for each payload
// type, and the last one takes whatever type remains as a server path.
std::string app_command_text(const AppCommand& command) {
  const std::string_view name = app_command_kind_name(command.kind);
  return std::visit(
      [&](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::string(name);
        } else if constexpr (std::is_same_v<T, std::size_t>) {
          return fmt::format("{}({})", name, value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return fmt::format("{}({})", name, quote_text(value));
        } else if constexpr (std::is_same_v<T, bool>) {
          return fmt::format("{} {{ {}: {} }}", name, flag_field_name(command.kind), value);
        } else {
          return fmt::format("{}({})", name, server_path_text(value));
        }
      },
      command.payload);
}

// Compares text alone: nothing is looked up on disk, and "." or ".." are not resolved, so "/a/./b"
// differs from "/a/b". A trailing slash also counts, since it adds an empty last component.
bool path_eq_components(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::filesystem::path pa(a);
  const std::filesystem::path pb(b);
  auto ia = pa.begin();
  auto ib = pb.begin();
  for (; ia != pa.end() && ib != pb.end(); ++ia, ++ib) {
    if (ia->native() != ib->native()) return false;
  }
  // The loop stops at the shorter path, so both must be used up here; otherwise "/a" would equal
  // "/a/b".
  return ia == pa.end() && ib == pb.end();
}

}  // namespace quillon::gui
