#pragma once
// The program's options: the constant table of all 140 options (name, kind, default, range)
// and the shared, thread-safe store of their current values.
//
// Values are always held as text: numbers in decimal with an optional leading "-", booleans
// as "1" (on) and "0" (off). An option that was never set has its default value.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::core {

// The number of an option (0 to 139). Its name is the option's key in settings.xml and
// defaults.xml; Invalid (255) is what options_id_from_name answers for an unknown name.
enum class OptionId : std::uint8_t {
  UsePasvMode = 0,
  LimitLocalPorts = 1,
  LimitPortsLow = 2,
  LimitPortsHigh = 3,
  LimitPortsOffset = 4,
  ExternalIpMode = 5,
  ExternalIp = 6,
  ExternalAddressResolver = 7,
  LastResolvedIp = 8,
  NoExternalIpOnLocalConn = 9,
  PasvReplyFallbackMode = 10,
  Timeout = 11,
  LoggingDebugLevel = 12,
  LoggingRawListing = 13,
  LoggingFile = 14,
  LoggingFilesizeLimit = 15,
  LoggingShowDetailedLogs = 16,
  AllowTransfermodeFallback = 17,
  ReconnectCount = 18,
  ReconnectDelay = 19,
  EnableSpeedLimits = 20,
  SpeedlimitInbound = 21,
  SpeedlimitOutbound = 22,
  SpeedlimitBurstTolerance = 23,
  PreallocateSpace = 24,
  ViewHiddenFiles = 25,
  PreserveTimestamps = 26,
  SocketRecvBufferSize = 27,
  SocketSendBufferSize = 28,
  FtpKeepAliveCommands = 29,
  FtpProxyType = 30,
  FtpProxyHost = 31,
  FtpProxyUser = 32,
  FtpProxyPassword = 33,
  FtpProxyLoginSequence = 34,
  SftpKeyfiles = 35,
  SftpCompression = 36,
  ProxyType = 37,
  ProxyHost = 38,
  ProxyPort = 39,
  ProxyUser = 40,
  ProxyPassword = 41,
  TcpKeepaliveInterval = 42,
  CacheTtl = 43,
  MinimumTlsVersion = 44,
  AllowSshAgentKeysOfUnknownType = 45,
  AllowIdentNotTerminatedByCrlf = 46,
  TrustSystemTrustStore = 47,
  NumberOfTransfers = 48,
  AsciiBinaryMode = 49,
  AutoAsciiFiles = 50,
  AutoAsciiNoExtension = 51,
  AutoAsciiDotfiles = 52,
  Theme = 53,
  LastServerPath = 54,
  ConcurrentDownloadLimit = 55,
  ConcurrentUploadLimit = 56,
  ShowDebugMenu = 57,
  FileExistsActionDownload = 58,
  FileExistsActionUpload = 59,
  AllowAsciiResume = 60,
  ShowTreeLocal = 61,
  ShowTreeRemote = 62,
  FilePaneLayout = 63,
  FilePaneSwap = 64,
  FilelistDirectorySort = 65,
  FilelistNameSort = 66,
  QueueSuccessfulAutoclear = 67,
  QueueColumnWidths = 68,
  LocalFilelistColwidths = 69,
  RemoteFilelistColwidths = 70,
  WindowPositionAndSize = 71,
  SplitterPositions = 72,
  LocalFilelistSortorder = 73,
  RemoteFilelistSortorder = 74,
  TimeFormat = 75,
  DateFormat = 76,
  ShowMessageLog = 77,
  ShowQueue = 78,
  SizeFormat = 79,
  SizeThousandsSeparator = 80,
  SizeDecimalPlaces = 81,
  DefaultEditor = 82,
  AlwaysUseDefaultEditor = 83,
  InheritSystemAssociations = 84,
  CustomFileAssociations = 85,
  ComparisonMode = 86,
  ComparisonThreshold = 87,
  SiteManagerPosition = 88,
  IconTheme = 89,
  IconScale = 90,
  TimestampInMessageLog = 91,
  SitemanagerLastSelected = 92,
  LocalFilelistShownColumns = 93,
  RemoteFilelistShownColumns = 94,
  LocalFilelistColumnOrder = 95,
  RemoteFilelistColumnOrder = 96,
  FilelistStatusBar = 97,
  FilterToggleState = 98,
  ShowQuickconnectBar = 99,
  MessagelogPosition = 100,
  FileDoubleclickAction = 101,
  DirDoubleclickAction = 102,
  SearchColumnWidths = 103,
  SearchColumnShown = 104,
  SearchColumnOrder = 105,
  SearchWindowSize = 106,
  ComparisonHideIdentical = 107,
  SearchSortOrder = 108,
  EditTrackLocal = 109,
  FilteditWindowSize = 110,
  AlreadyConnectedChoice = 111,
  EditStatusDialogSize = 112,
  DisplayCurrentSpeed = 113,
  ToolbarHidden = 114,
  StripVmsRevisions = 115,
  StartupAction = 116,
  PromptPasswordSave = 117,
  PersistentChoices = 118,
  QueueCompletionAction = 119,
  QueueCompletionCommand = 120,
  DragAndDropDisabled = 121,
  DisableUpdateFooter = 122,
  TabData = 123,
  RecentServers = 124,
  PlaySoundOnQueueCompletion = 125,
  ShowNotificationBubble = 126,
  RequestAttentionOnQueueCompletion = 127,
  QuickconnectHistory = 128,
  MasterPasswordEncryptor = 129,
  SavePasswords = 130,
  LastServerHost = 131,
  LastLocalDirectory = 132,
  DefaultLocalDirectory = 133,
  ShowSiteManagerOnStartup = 134,
  ConfirmExit = 135,
  GreetingVersion = 136,
  ConfigLocation = 137,
  KioskMode = 138,
  CacheDirectory = 139,
  Invalid = 255,
};

inline constexpr std::size_t kOptionCount = 140;

// The id with the given number; Invalid for numbers outside 0..139.
constexpr OptionId option_id_from_number(std::int64_t number) {
  return number >= 0 && number < static_cast<std::int64_t>(kOptionCount)
             ? static_cast<OptionId>(number)
             : OptionId::Invalid;
}

enum class OptionKind : std::uint8_t { Bool = 0, Number = 1, Text = 2 };

// The constant definition of one option.
struct OptionDef {
  std::string_view name;           // the option's name and settings key
  std::string_view default_value;  // the default as text ("1"/"0" for booleans)
  std::int64_t min = 0;            // bool: 0..1; text: 0..0; number: its range
  std::int64_t max = 0;
  OptionId id = OptionId::Invalid;
  OptionKind kind = OptionKind::Text;
  bool not_saved = false;  // never written to settings.xml
};

// The table row of an option. Invalid (or any number outside the table) gives a text option
// with an empty name and default that is never saved.
OptionDef options_definition(OptionId id);
// The id whose name equals the text byte for byte; Invalid for any other text.
OptionId options_id_from_name(std::string_view name);

// The store of current values. One store is shared (std::shared_ptr) by the window and every
// engine session; any thread may call any operation. Values and the locked set have separate
// read-write locks that are never held together.
class Options {
 public:
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // True when a value changed since the settings file was last written. The settings
  // writer clears it with options_clear_dirty after a successful write.
  std::atomic<bool> dirty{false};

 private:
  friend std::string options_get_string(const Options& options, OptionId id);
  friend void options_set_string_owned(Options& options, OptionId id, std::string value);
  friend void options_set_locked(Options& options, OptionId id, std::string_view value);
  friend bool options_is_locked(const Options& options, OptionId id);
  friend std::vector<std::pair<OptionId, std::string>> options_sorted_values(
      const Options& options);

  mutable std::shared_mutex values_lock_;
  std::map<OptionId, std::string> values_;
  mutable std::shared_mutex locked_lock_;
  std::set<OptionId> locked_;
};

using OptionsPtr = std::shared_ptr<Options>;

// A new empty store: no values, nothing locked, not dirty.
OptionsPtr options_store_new();

// The stored text, or the default text when nothing is stored.
std::string options_get_string(const Options& options, OptionId id);
// The option as a number: the stored text trimmed of Unicode white space and parsed as a
// signed decimal; failing that the default text parsed, failing that 0. Number options with
// min < max are clamped to their range; bool and text options never are.
std::int64_t options_get_int(const Options& options, OptionId id);
// Stores a value unless the option is locked (silently ignored then). Sets `dirty` when the
// stored text changes; storing the text already stored changes nothing.
void options_set_string(Options& options, OptionId id, std::string_view value);
void options_set_string_owned(Options& options, OptionId id, std::string value);
// Clamps like options_get_int, then stores the decimal text.
void options_set_int(Options& options, OptionId id, std::int64_t value);
// Stores the value even when the option is locked, then locks it (defaults file only).
// Leaves `dirty` alone.
void options_set_locked(Options& options, OptionId id, std::string_view value);
bool options_is_locked(const Options& options, OptionId id);
// Stores "1" when the option reads 0, else "0" (through options_set_string).
void options_toggle_bool(Options& options, OptionId id);
// Every stored entry of an option that is saved, in ascending id order.
std::vector<std::pair<OptionId, std::string>> options_sorted_values(const Options& options);

inline bool options_is_dirty(const Options& options) { return options.dirty.load(); }
// Clears `dirty` and gives its previous value (an atomic exchange).
inline bool options_clear_dirty(Options& options) { return options.dirty.exchange(false); }

}  // namespace quillon::core
