// The option table: number, name, kind, default, range and whether the value is saved.
#include <array>

#include "core/options.hpp"

namespace quillon::core {
namespace {

constexpr auto B = OptionKind::Bool;
constexpr auto N = OptionKind::Number;
constexpr auto T = OptionKind::Text;

struct Row {
  std::string_view name;
  OptionKind kind;
  std::string_view default_value;
  std::int64_t min;
  std::int64_t max;
  bool not_saved;
};

// Any service that answers a plain request with the caller's address as text.
constexpr std::string_view kIpEchoAddress = "https://api.ipify.org";

constexpr std::string_view kAutoAsciiExtensions =
    "ac|am|asp|bat|c|cfm|cgi|conf|cpp|css|dhtml|diz|h|hpp|htm|html|in|inc|java|js|jsp|lua|m4|"
    "mak|md5|nfo|nsi|pas|patch|php|phtml|pl|po|py|qmail|sh|sha1|sha256|sha512|shtml|sql|svg|"
    "tcl|tpl|txt|vbs|xhtml|xml|xrc";

// Row i is option i. Bool rows carry 0..1, text rows 0..0.
constexpr std::array<Row, kOptionCount> kTable{{
    {"Use Pasv mode", N, "1", 0, 1, false},
    {"Limit local ports", B, "0", 0, 1, false},
    {"Limit ports low", N, "6000", 1, 65535, false},
    {"Limit ports high", N, "7000", 1, 65535, false},
    {"Limit ports offset", N, "0", -65535, 65535, false},
    {"External IP mode", N, "0", 0, 2, false},
    {"External IP", T, "", 0, 0, false},
    {"External address resolver", T, kIpEchoAddress, 0, 0, false},
    {"Last resolved IP", T, "", 0, 0, true},
    {"No external ip on local conn", B, "1", 0, 1, false},
    {"Pasv reply fallback mode", N, "0", 0, 2, false},
    {"Timeout", N, "20", 0, 9999, false},
    {"Logging Debug Level", N, "0", 0, 4, false},
    {"Logging Raw Listing", B, "0", 0, 1, false},
    {"Logging file", T, "", 0, 0, false},
    {"Logging filesize limit", N, "0", 0, 2000, false},
    {"Logging show detailed logs", B, "0", 0, 1, false},
    {"Allow transfermode fallback", B, "1", 0, 1, false},
    {"Reconnect count", N, "2", 0, 99, false},
    {"Reconnect delay", N, "5", 0, 999, false},
    {"Enable speed limits", B, "0", 0, 1, false},
    {"Speedlimit inbound", N, "0", 0, 999999999, false},
    {"Speedlimit outbound", N, "0", 0, 999999999, false},
    {"Speedlimit burst tolerance", N, "0", 0, 2, false},
    {"Preallocate space", B, "0", 0, 1, false},
    {"View hidden files", B, "0", 0, 1, false},
    {"Preserve timestamps", B, "0", 0, 1, false},
    {"Socket recv buffer size (v2)", N, "4194304", -1, 1073741824, false},
    {"Socket send buffer size (v2)", N, "262144", -1, 1073741824, false},
    {"FTP Keep-alive commands", B, "0", 0, 1, false},
    {"FTP Proxy type", N, "0", 0, 4, false},
    {"FTP Proxy host", T, "", 0, 0, false},
    {"FTP Proxy user", T, "", 0, 0, false},
    {"FTP Proxy password", T, "", 0, 0, false},
    {"FTP Proxy login sequence", T, "", 0, 0, false},
    {"SFTP keyfiles", T, "", 0, 0, false},
    {"SFTP compression", B, "0", 0, 1, false},
    {"Proxy type", N, "0", 0, 3, false},
    {"Proxy host", T, "", 0, 0, false},
    {"Proxy port", N, "0", 0, 65535, false},
    {"Proxy user", T, "", 0, 0, false},
    {"Proxy password", T, "", 0, 0, false},
    {"TCP Keepalive Interval", N, "15", 1, 10000, false},
    {"Cache TTL", N, "600", 30, 60000, false},
    {"Minimum TLS Version", N, "0", 0, 2, false},
    {"Allow SSH agent keys of unknown type", B, "0", 0, 1, false},
    {"Allow peer identification string not terminated by CRLF", B, "0", 0, 1, false},
    {"Trust system trust store", B, "0", 0, 1, false},
    {"Number of Transfers", N, "2", 1, 10, false},
    {"Ascii Binary mode", N, "0", 0, 2, false},
    {"Auto Ascii files", T, kAutoAsciiExtensions, 0, 0, false},
    {"Auto Ascii no extension", B, "0", 0, 1, false},
    {"Auto Ascii dotfiles", B, "1", 0, 1, false},
    {"Theme", T, "default", 0, 0, false},
    {"Last Server Path", T, "", 0, 0, false},
    {"Concurrent download limit", N, "0", 0, 10, false},
    {"Concurrent upload limit", N, "0", 0, 10, false},
    {"Show debug menu", B, "0", 0, 1, false},
    {"File exists action download", N, "0", 0, 7, false},
    {"File exists action upload", N, "0", 0, 7, false},
    {"Allow ascii resume", B, "0", 0, 1, false},
    {"Show Tree Local", B, "0", 0, 1, false},
    {"Show Tree Remote", B, "0", 0, 1, false},
    {"File Pane Layout", N, "0", 0, 3, false},
    {"File Pane Swap", B, "0", 0, 1, false},
    {"Filelist directory sort", N, "0", 0, 2, false},
    {"Filelist name sort", N, "0", 0, 2, false},
    {"Queue successful autoclear", B, "0", 0, 1, false},
    {"Queue column widths", T, "", 0, 0, false},
    {"Local filelist colwidths", T, "", 0, 0, false},
    {"Remote filelist colwidths", T, "", 0, 0, false},
    {"Window position and size", T, "", 0, 0, false},
    {"Splitter positions (v2)", T, "", 0, 0, false},
    {"Local filelist sortorder", T, "", 0, 0, false},
    {"Remote filelist sortorder", T, "", 0, 0, false},
    {"Time Format", T, "", 0, 0, false},
    {"Date Format", T, "", 0, 0, false},
    {"Show message log", B, "1", 0, 1, false},
    {"Show queue", B, "1", 0, 1, false},
    {"Size format", N, "0", 0, 3, false},
    {"Size thousands separator", B, "1", 0, 1, false},
    {"Size decimal places", N, "0", 0, 3, false},
    {"Default editor", T, "", 0, 0, false},
    {"Always use default editor", B, "0", 0, 1, false},
    {"Inherit system associations", B, "1", 0, 1, false},
    {"Custom file associations", T, "", 0, 0, false},
    {"Comparison mode", N, "1", 0, 1, false},
    {"Comparison threshold", N, "1", 0, 1440, false},
    {"Site Manager position", T, "", 0, 0, false},
    {"Icon theme", T, "default", 0, 0, false},
    {"Icon scale", N, "125", 25, 400, false},
    {"Timestamp in message log", B, "0", 0, 1, false},
    {"Sitemanager last selected", T, "", 0, 0, false},
    {"Local filelist shown columns", T, "", 0, 0, false},
    {"Remote filelist shown columns", T, "", 0, 0, false},
    {"Local filelist column order", T, "", 0, 0, false},
    {"Remote filelist column order", T, "", 0, 0, false},
    {"Filelist status bar", B, "1", 0, 1, false},
    {"Filter toggle state", B, "0", 0, 1, false},
    {"Show quickconnect bar", B, "1", 0, 1, false},
    {"Messagelog position", N, "2", 0, 2, false},
    {"File doubleclick action", N, "0", 0, 2, false},
    {"Dir doubleclick action", N, "0", 0, 2, false},
    {"Search column widths", T, "", 0, 0, false},
    {"Search column shown", T, "", 0, 0, false},
    {"Search column order", T, "", 0, 0, false},
    {"Search window size", T, "", 0, 0, false},
    {"Comparison hide identical", B, "0", 0, 1, false},
    {"Search sort order", T, "", 0, 0, false},
    {"Edit track local", B, "1", 0, 1, false},
    {"Filteredit window size", T, "", 0, 0, false},
    {"Already connected choice", N, "0", 0, 2, false},
    {"Edit status dialog size", T, "", 0, 0, false},
    {"Display current speed", B, "0", 0, 1, false},
    {"Toolbar hidden", B, "0", 0, 1, false},
    {"Strip VMS revisions", B, "0", 0, 1, false},
    {"Startup action", N, "0", 0, 2, false},
    {"Prompt password save", N, "0", 0, 2, false},
    {"Persistent Choices", N, "0", 0, 65535, false},
    {"Queue completion action", N, "0", 0, 7, false},
    {"Queue completion command", T, "", 0, 0, false},
    {"Drag and Drop disabled", B, "0", 0, 1, false},
    {"Disable update footer", B, "0", 0, 1, false},
    {"Tab data", T, "", 0, 0, false},
    {"Recent Servers", T, "", 0, 0, false},
    {"Play sound on queue completion", B, "0", 0, 1, false},
    {"Show notification bubble", B, "0", 0, 1, false},
    {"Request attention on queue completion", B, "1", 0, 1, false},
    {"Quickconnect history", T, "", 0, 0, false},
    {"Master password encryptor", T, "", 0, 0, false},
    {"Save passwords", N, "1", 0, 2, false},
    {"Last Server Host", T, "", 0, 0, false},
    {"Last local directory", T, "", 0, 0, false},
    {"Default local directory", T, "", 0, 0, false},
    {"Show site manager on startup", B, "0", 0, 1, false},
    {"Confirm exit", B, "1", 0, 1, false},
    {"Greeting version", T, "", 0, 0, false},
    {"Config Location", T, "", 0, 0, true},
    {"Kiosk mode", N, "0", 0, 2, true},
    {"Cache directory", T, "", 0, 0, true},
}};

}  // namespace

OptionDef options_definition(OptionId id) {
  auto index = static_cast<std::size_t>(id);
  if (index >= kTable.size()) return OptionDef{"", "", 0, 0, OptionId::Invalid, T, true};
  const Row& row = kTable[index];
  return OptionDef{row.name, row.default_value, row.min, row.max, id, row.kind, row.not_saved};
}

OptionId options_id_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const std::string_view candidate = kTable[i].name;
    if (candidate.size() == name.size() && candidate == name) return static_cast<OptionId>(i);
  }
  return OptionId::Invalid;
}

}  // namespace quillon::core
