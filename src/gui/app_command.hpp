#pragma once
// The window commands: everything the user can ask the main window to do. Menus, toolbar,
// shortcuts, tab bar, queue view and panes produce them; gui_execute_command runs them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/server_path.hpp"

namespace quillon::gui {

// The variants in declaration order; the names are also the commands' text form.
enum class AppCommandKind : std::uint8_t {
  SiteManager,
  CopyConnectionToSiteManager,
  NewTab,
  CloseTab,
  Export,
  Import,
  ShowEditedFiles,
  Exit,
  NetworkWizard,
  ClearPrivateData,
  Settings,
  Refresh,
  Filters,
  ToggleComparison,
  CompareSize,
  CompareDate,
  ToggleHideIdentical,
  ToggleSyncBrowsing,
  ToggleFilelistStatusBars,
  ToggleToolbar,
  ToggleQuickconnect,
  ToggleMessageLog,
  ToggleLocalTree,
  ToggleRemoteTree,
  ToggleQueue,
  ToggleProcessQueue,
  DefaultFileExistsAction,
  TransferTypeAuto,
  TransferTypeAscii,
  TransferTypeBinary,
  TogglePreserveTimestamps,
  ManualTransfer,
  ToggleSpeedLimits,
  ConfigureSpeedLimits,
  CancelOperation,
  Reconnect,
  Disconnect,
  SearchRemote,
  CustomCommand,
  ToggleShowHidden,
  AddBookmark,
  ManageBookmarks,
  OpenBookmark,      // index
  OpenSiteBookmark,  // index
  About,
  ShowTlsCiphers,
  ClearLayoutCache,
  ToggleDebugLog,
  ShowRawListing,
  Quickconnect,
  ConnectSite,     // site path
  SelectTab,       // index
  CloseOtherTabs,  // index
  LocalRefresh,
  LocalUpload,  // queue_only
  LocalEnter,
  LocalOpen,
  LocalEdit,
  LocalMkdir,
  LocalMkdirEnter,
  LocalNewFile,
  LocalRename,
  LocalDelete,
  LocalShowInFileManager,
  LocalGoUp,
  LocalChangeDir,  // local path
  RemoteRefresh,
  RemoteDownload,  // queue_only
  RemoteEnter,
  RemoteViewEdit,
  RemoteMkdir,
  RemoteMkdirEnter,
  RemoteNewFile,
  RemoteRename,
  RemoteDelete,
  RemoteChmod,
  RemoteCopyUrl,  // with_password
  RemoteGoUp,
  RemoteChangeDir,  // ServerPath
  QueueRemoveSelected,
  QueueRemoveAll,
  QueueResetRequeueSelected,
  QueueResetRequeueAll,
  QueueClearSuccessful,
  QueueClearFailed,
};

inline constexpr std::size_t kAppCommandKindCount =
    static_cast<std::size_t>(AppCommandKind::QueueClearFailed) + 1;

// The variant's name ("SiteManager", ...).
std::string_view app_command_kind_name(AppCommandKind kind);

// One command: the variant and its payload. Payload-free variants carry std::monostate; the
// index variants a std::size_t; ConnectSite and LocalChangeDir a text; LocalUpload,
// RemoteDownload and RemoteCopyUrl a bool; RemoteChangeDir a ServerPath. Build them with the
// factories below so that kind and payload always agree.
struct AppCommand {
  AppCommandKind kind = AppCommandKind::SiteManager;
  std::variant<std::monostate, std::size_t, std::string, bool, core::ServerPath> payload;

  // A payload-free variant.
  static AppCommand plain(AppCommandKind kind) { return AppCommand{kind, std::monostate{}}; }
  static AppCommand open_bookmark(std::size_t index);
  static AppCommand open_site_bookmark(std::size_t index);
  static AppCommand connect_site(std::string site_path);
  static AppCommand select_tab(std::size_t index);
  static AppCommand close_other_tabs(std::size_t index);
  static AppCommand local_upload(bool queue_only);
  static AppCommand local_change_dir(std::string path);
  static AppCommand remote_download(bool queue_only);
  static AppCommand remote_copy_url(bool with_password);
  static AppCommand remote_change_dir(core::ServerPath path);

  std::size_t index() const;
  const std::string& text() const;
  bool flag() const;
  const core::ServerPath& server_path() const;
};

// Same variant and equal payloads (local paths component by component).
bool app_command_eq(const AppCommand& a, const AppCommand& b);
inline AppCommand app_command_clone(const AppCommand& command) { return command; }
// The diagnostic text form: "SelectTab(2)", "LocalUpload { queue_only: true }",
// "RemoteChangeDir(ServerPath { server_type: Unix, prefix: None, segments: [\"a\"], empty:
// false })".
std::string app_command_text(const AppCommand& command);

// Two local paths with the same components in order; byte-equal texts are equal at once.
bool path_eq_components(std::string_view a, std::string_view b);

}  // namespace quillon::gui
