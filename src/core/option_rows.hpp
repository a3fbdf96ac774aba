#pragma once
// The rows of the option table, in the order of the options' numbers (the first is option 0):
// QUILLON_OPTION_ROWS(X) calls X(id, name, kind, default, min, max, not_saved) once per option,
// for core/options.hpp to number the ids and core/option_table.cpp to build the table from one
// row. The name is the option's key in settings.xml and defaults.xml; the kind an OptionKind
// (Bool rows carry 0..1, Text rows 0..0, Number rows their range); not_saved true for an option
// never written to settings.xml. A new option goes last: the numbers of the others must not
// change. The defaults kIpEchoAddress and kAutoAsciiExtensions are defined beside the table.

// clang-format off
#define QUILLON_OPTION_ROWS(X) \
  X(UsePasvMode, "Use Pasv mode", Number, "1", 0, 1, false) \
  X(LimitLocalPorts, "Limit local ports", Bool, "0", 0, 1, false) \
  X(LimitPortsLow, "Limit ports low", Number, "6000", 1, 65535, false) \
  X(LimitPortsHigh, "Limit ports high", Number, "7000", 1, 65535, false) \
  X(LimitPortsOffset, "Limit ports offset", Number, "0", -65535, 65535, false) \
  X(ExternalIpMode, "External IP mode", Number, "0", 0, 2, false) \
  X(ExternalIp, "External IP", Text, "", 0, 0, false) \
  X(ExternalAddressResolver, "External address resolver", Text, kIpEchoAddress, 0, 0, false) \
  X(LastResolvedIp, "Last resolved IP", Text, "", 0, 0, true) \
  X(NoExternalIpOnLocalConn, "No external ip on local conn", Bool, "1", 0, 1, false) \
  X(PasvReplyFallbackMode, "Pasv reply fallback mode", Number, "0", 0, 2, false) \
  X(Timeout, "Timeout", Number, "20", 0, 9999, false) \
  X(LoggingDebugLevel, "Logging Debug Level", Number, "0", 0, 4, false) \
  X(LoggingRawListing, "Logging Raw Listing", Bool, "0", 0, 1, false) \
  X(LoggingFile, "Logging file", Text, "", 0, 0, false) \
  X(LoggingFilesizeLimit, "Logging filesize limit", Number, "0", 0, 2000, false) \
  X(LoggingShowDetailedLogs, "Logging show detailed logs", Bool, "0", 0, 1, false) \
  X(AllowTransfermodeFallback, "Allow transfermode fallback", Bool, "1", 0, 1, false) \
  X(ReconnectCount, "Reconnect count", Number, "2", 0, 99, false) \
  X(ReconnectDelay, "Reconnect delay", Number, "5", 0, 999, false) \
  X(EnableSpeedLimits, "Enable speed limits", Bool, "0", 0, 1, false) \
  X(SpeedlimitInbound, "Speedlimit inbound", Number, "0", 0, 999999999, false) \
  X(SpeedlimitOutbound, "Speedlimit outbound", Number, "0", 0, 999999999, false) \
  X(SpeedlimitBurstTolerance, "Speedlimit burst tolerance", Number, "0", 0, 2, false) \
  X(PreallocateSpace, "Preallocate space", Bool, "0", 0, 1, false) \
  X(ViewHiddenFiles, "View hidden files", Bool, "0", 0, 1, false) \
  X(PreserveTimestamps, "Preserve timestamps", Bool, "0", 0, 1, false) \
  X(SocketRecvBufferSize, "Socket recv buffer size (v2)", \
    Number, "4194304", -1, 1073741824, false) \
  X(SocketSendBufferSize, "Socket send buffer size (v2)", Number, "262144", -1, 1073741824, false) \
  X(FtpKeepAliveCommands, "FTP Keep-alive commands", Bool, "0", 0, 1, false) \
  X(FtpProxyType, "FTP Proxy type", Number, "0", 0, 4, false) \
  X(FtpProxyHost, "FTP Proxy host", Text, "", 0, 0, false) \
  X(FtpProxyUser, "FTP Proxy user", Text, "", 0, 0, false) \
  X(FtpProxyPassword, "FTP Proxy password", Text, "", 0, 0, false) \
  X(FtpProxyLoginSequence, "FTP Proxy login sequence", Text, "", 0, 0, false) \
  X(SftpKeyfiles, "SFTP keyfiles", Text, "", 0, 0, false) \
  X(SftpCompression, "SFTP compression", Bool, "0", 0, 1, false) \
  X(ProxyType, "Proxy type", Number, "0", 0, 3, false) \
  X(ProxyHost, "Proxy host", Text, "", 0, 0, false) \
  X(ProxyPort, "Proxy port", Number, "0", 0, 65535, false) \
  X(ProxyUser, "Proxy user", Text, "", 0, 0, false) \
  X(ProxyPassword, "Proxy password", Text, "", 0, 0, false) \
  X(TcpKeepaliveInterval, "TCP Keepalive Interval", Number, "15", 1, 10000, false) \
  X(CacheTtl, "Cache TTL", Number, "600", 30, 60000, false) \
  X(MinimumTlsVersion, "Minimum TLS Version", Number, "0", 0, 2, false) \
  X(AllowSshAgentKeysOfUnknownType, "Allow SSH agent keys of unknown type", \
    Bool, "0", 0, 1, false) \
  X(AllowIdentNotTerminatedByCrlf, "Allow peer identification string not terminated by CRLF", \
    Bool, "0", 0, 1, false) \
  X(TrustSystemTrustStore, "Trust system trust store", Bool, "0", 0, 1, false) \
  X(NumberOfTransfers, "Number of Transfers", Number, "2", 1, 10, false) \
  X(AsciiBinaryMode, "Ascii Binary mode", Number, "0", 0, 2, false) \
  X(AutoAsciiFiles, "Auto Ascii files", Text, kAutoAsciiExtensions, 0, 0, false) \
  X(AutoAsciiNoExtension, "Auto Ascii no extension", Bool, "0", 0, 1, false) \
  X(AutoAsciiDotfiles, "Auto Ascii dotfiles", Bool, "1", 0, 1, false) \
  X(Theme, "Theme", Text, "default", 0, 0, false) \
  X(LastServerPath, "Last Server Path", Text, "", 0, 0, false) \
  X(ConcurrentDownloadLimit, "Concurrent download limit", Number, "0", 0, 10, false) \
  X(ConcurrentUploadLimit, "Concurrent upload limit", Number, "0", 0, 10, false) \
  X(ShowDebugMenu, "Show debug menu", Bool, "0", 0, 1, false) \
  X(FileExistsActionDownload, "File exists action download", Number, "0", 0, 7, false) \
  X(FileExistsActionUpload, "File exists action upload", Number, "0", 0, 7, false) \
  X(AllowAsciiResume, "Allow ascii resume", Bool, "0", 0, 1, false) \
  X(ShowTreeLocal, "Show Tree Local", Bool, "0", 0, 1, false) \
  X(ShowTreeRemote, "Show Tree Remote", Bool, "0", 0, 1, false) \
  X(FilePaneLayout, "File Pane Layout", Number, "0", 0, 3, false) \
  X(FilePaneSwap, "File Pane Swap", Bool, "0", 0, 1, false) \
  X(FilelistDirectorySort, "Filelist directory sort", Number, "0", 0, 2, false) \
  X(FilelistNameSort, "Filelist name sort", Number, "0", 0, 2, false) \
  X(QueueSuccessfulAutoclear, "Queue successful autoclear", Bool, "0", 0, 1, false) \
  X(QueueColumnWidths, "Queue column widths", Text, "", 0, 0, false) \
  X(LocalFilelistColwidths, "Local filelist colwidths", Text, "", 0, 0, false) \
  X(RemoteFilelistColwidths, "Remote filelist colwidths", Text, "", 0, 0, false) \
  X(WindowPositionAndSize, "Window position and size", Text, "", 0, 0, false) \
  X(SplitterPositions, "Splitter positions (v2)", Text, "", 0, 0, false) \
  X(LocalFilelistSortorder, "Local filelist sortorder", Text, "", 0, 0, false) \
  X(RemoteFilelistSortorder, "Remote filelist sortorder", Text, "", 0, 0, false) \
  X(TimeFormat, "Time Format", Text, "", 0, 0, false) \
  X(DateFormat, "Date Format", Text, "", 0, 0, false) \
  X(ShowMessageLog, "Show message log", Bool, "1", 0, 1, false) \
  X(ShowQueue, "Show queue", Bool, "1", 0, 1, false) \
  X(SizeFormat, "Size format", Number, "0", 0, 3, false) \
  X(SizeThousandsSeparator, "Size thousands separator", Bool, "1", 0, 1, false) \
  X(SizeDecimalPlaces, "Size decimal places", Number, "0", 0, 3, false) \
  X(DefaultEditor, "Default editor", Text, "", 0, 0, false) \
  X(AlwaysUseDefaultEditor, "Always use default editor", Bool, "0", 0, 1, false) \
  X(InheritSystemAssociations, "Inherit system associations", Bool, "1", 0, 1, false) \
  X(CustomFileAssociations, "Custom file associations", Text, "", 0, 0, false) \
  X(ComparisonMode, "Comparison mode", Number, "1", 0, 1, false) \
  X(ComparisonThreshold, "Comparison threshold", Number, "1", 0, 1440, false) \
  X(SiteManagerPosition, "Site Manager position", Text, "", 0, 0, false) \
  X(IconTheme, "Icon theme", Text, "default", 0, 0, false) \
  X(IconScale, "Icon scale", Number, "125", 25, 400, false) \
  X(TimestampInMessageLog, "Timestamp in message log", Bool, "0", 0, 1, false) \
  X(SitemanagerLastSelected, "Sitemanager last selected", Text, "", 0, 0, false) \
  X(LocalFilelistShownColumns, "Local filelist shown columns", Text, "", 0, 0, false) \
  X(RemoteFilelistShownColumns, "Remote filelist shown columns", Text, "", 0, 0, false) \
  X(LocalFilelistColumnOrder, "Local filelist column order", Text, "", 0, 0, false) \
  X(RemoteFilelistColumnOrder, "Remote filelist column order", Text, "", 0, 0, false) \
  X(FilelistStatusBar, "Filelist status bar", Bool, "1", 0, 1, false) \
  X(FilterToggleState, "Filter toggle state", Bool, "0", 0, 1, false) \
  X(ShowQuickconnectBar, "Show quickconnect bar", Bool, "1", 0, 1, false) \
  X(MessagelogPosition, "Messagelog position", Number, "2", 0, 2, false) \
  X(FileDoubleclickAction, "File doubleclick action", Number, "0", 0, 2, false) \
  X(DirDoubleclickAction, "Dir doubleclick action", Number, "0", 0, 2, false) \
  X(SearchColumnWidths, "Search column widths", Text, "", 0, 0, false) \
  X(SearchColumnShown, "Search column shown", Text, "", 0, 0, false) \
  X(SearchColumnOrder, "Search column order", Text, "", 0, 0, false) \
  X(SearchWindowSize, "Search window size", Text, "", 0, 0, false) \
  X(ComparisonHideIdentical, "Comparison hide identical", Bool, "0", 0, 1, false) \
  X(SearchSortOrder, "Search sort order", Text, "", 0, 0, false) \
  X(EditTrackLocal, "Edit track local", Bool, "1", 0, 1, false) \
  X(FilteditWindowSize, "Filteredit window size", Text, "", 0, 0, false) \
  X(AlreadyConnectedChoice, "Already connected choice", Number, "0", 0, 2, false) \
  X(EditStatusDialogSize, "Edit status dialog size", Text, "", 0, 0, false) \
  X(DisplayCurrentSpeed, "Display current speed", Bool, "0", 0, 1, false) \
  X(ToolbarHidden, "Toolbar hidden", Bool, "0", 0, 1, false) \
  X(StripVmsRevisions, "Strip VMS revisions", Bool, "0", 0, 1, false) \
  X(StartupAction, "Startup action", Number, "0", 0, 2, false) \
  X(PromptPasswordSave, "Prompt password save", Number, "0", 0, 2, false) \
  X(PersistentChoices, "Persistent Choices", Number, "0", 0, 65535, false) \
  X(QueueCompletionAction, "Queue completion action", Number, "0", 0, 7, false) \
  X(QueueCompletionCommand, "Queue completion command", Text, "", 0, 0, false) \
  X(DragAndDropDisabled, "Drag and Drop disabled", Bool, "0", 0, 1, false) \
  X(DisableUpdateFooter, "Disable update footer", Bool, "0", 0, 1, false) \
  X(TabData, "Tab data", Text, "", 0, 0, false) \
  X(RecentServers, "Recent Servers", Text, "", 0, 0, false) \
  X(PlaySoundOnQueueCompletion, "Play sound on queue completion", Bool, "0", 0, 1, false) \
  X(ShowNotificationBubble, "Show notification bubble", Bool, "0", 0, 1, false) \
  X(RequestAttentionOnQueueCompletion, "Request attention on queue completion", \
    Bool, "1", 0, 1, false) \
  X(QuickconnectHistory, "Quickconnect history", Text, "", 0, 0, false) \
  X(MasterPasswordEncryptor, "Master password encryptor", Text, "", 0, 0, false) \
  X(SavePasswords, "Save passwords", Number, "1", 0, 2, false) \
  X(LastServerHost, "Last Server Host", Text, "", 0, 0, false) \
  X(LastLocalDirectory, "Last local directory", Text, "", 0, 0, false) \
  X(DefaultLocalDirectory, "Default local directory", Text, "", 0, 0, false) \
  X(ShowSiteManagerOnStartup, "Show site manager on startup", Bool, "0", 0, 1, false) \
  X(ConfirmExit, "Confirm exit", Bool, "1", 0, 1, false) \
  X(GreetingVersion, "Greeting version", Text, "", 0, 0, false) \
  X(ConfigLocation, "Config Location", Text, "", 0, 0, true) \
  X(KioskMode, "Kiosk mode", Number, "0", 0, 2, true) \
  X(CacheDirectory, "Cache directory", Text, "", 0, 0, true)
// clang-format on
