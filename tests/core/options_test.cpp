/*
 * Checks the option table against a full copy of its rows, then the store that holds the values.
 * The store keeps each value as text: integers are turned into text when stored and parsed again
 * when read, with the default standing in when a Number option holds no usable number. Stores that
 * change a text set the dirty flag, while locked options keep their value whatever the ordinary
 * setters do. Each store test creates its own store, so no value carries over; the last one shares
 * a single store between five threads.
 */
#include "core/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace quillon::core {
namespace {

constexpr auto B = OptionKind::Bool;
constexpr auto N = OptionKind::Number;
constexpr auto Txt = OptionKind::Text;

// A second statement of the table, independent of the code under test: changing an option's name,
// kind, default or range there fails here until the row is changed too. A rename matters most,
// since lookup is exact and values already saved under the old name would no longer be found.
struct ExpectedOption {
  int id;
  const char* name;
  OptionKind kind;
  const char* default_value;  // null: a value of the program's choosing
  // The range limits Number options. Bool rows hold 0 to 1 and Text rows 0 to 0, but reads and
  // writes of those kinds are not clamped to it.
  std::int64_t min;
  std::int64_t max;
  // True for the four options that options_sorted_values leaves out: ids 8, 137, 138 and 139.
  bool not_saved;
};

// The whole option table: the names are the keys of settings.xml and defaults.xml.
const ExpectedOption kExpected[] = {
    {0, "Use Pasv mode", N, "1", 0, 1, false},
    {1, "Limit local ports", B, "0", 0, 1, false},
    {2, "Limit ports low", N, "6000", 1, 65535, false},
    {3, "Limit ports high", N, "7000", 1, 65535, false},
    {4, "Limit ports offset", N, "0", -65535, 65535, false},
    {5, "External IP mode", N, "0", 0, 2, false},
    {6, "External IP", Txt, "", 0, 0, false},
    {7, "External address resolver", Txt, nullptr, 0, 0, false},
    {8, "Last resolved IP", Txt, "", 0, 0, true},
    {9, "No external ip on local conn", B, "1", 0, 1, false},
    {10, "Pasv reply fallback mode", N, "0", 0, 2, false},
    {11, "Timeout", N, "20", 0, 9999, false},
    {12, "Logging Debug Level", N, "0", 0, 4, false},
    {13, "Logging Raw Listing", B, "0", 0, 1, false},
    {14, "Logging file", Txt, "", 0, 0, false},
    {15, "Logging filesize limit", N, "0", 0, 2000, false},
    {16, "Logging show detailed logs", B, "0", 0, 1, false},
    {17, "Allow transfermode fallback", B, "1", 0, 1, false},
    {18, "Reconnect count", N, "2", 0, 99, false},
    {19, "Reconnect delay", N, "5", 0, 999, false},
    {20, "Enable speed limits", B, "0", 0, 1, false},
    {21, "Speedlimit inbound", N, "0", 0, 999999999, false},
    {22, "Speedlimit outbound", N, "0", 0, 999999999, false},
    {23, "Speedlimit burst tolerance", N, "0", 0, 2, false},
    {24, "Preallocate space", B, "0", 0, 1, false},
    {25, "View hidden files", B, "0", 0, 1, false},
    {26, "Preserve timestamps", B, "0", 0, 1, false},
    {27, "Socket recv buffer size (v2)", N, "4194304", -1, 1073741824, false},
    {28, "Socket send buffer size (v2)", N, "262144", -1, 1073741824, false},
    {29, "FTP Keep-alive commands", B, "0", 0, 1, false},
    {30, "FTP Proxy type", N, "0", 0, 4, false},
    {31, "FTP Proxy host", Txt, "", 0, 0, false},
    {32, "FTP Proxy user", Txt, "", 0, 0, false},
    {33, "FTP Proxy password", Txt, "", 0, 0, false},
    {34, "FTP Proxy login sequence", Txt, "", 0, 0, false},
    {35, "SFTP keyfiles", Txt, "", 0, 0, false},
    {36, "SFTP compression", B, "0", 0, 1, false},
    {37, "Proxy type", N, "0", 0, 3, false},
    {38, "Proxy host", Txt, "", 0, 0, false},
    {39, "Proxy port", N, "0", 0, 65535, false},
    {40, "Proxy user", Txt, "", 0, 0, false},
    {41, "Proxy password", Txt, "", 0, 0, false},
    {42, "TCP Keepalive Interval", N, "15", 1, 10000, false},
    {43, "Cache TTL", N, "600", 30, 60000, false},
    {44, "Minimum TLS Version", N, "0", 0, 2, false},
    {45, "Allow SSH agent keys of unknown type", B, "0", 0, 1, false},
    {46, "Allow peer identification string not terminated by CRLF", B, "0", 0, 1, false},
    {47, "Trust system trust store", B, "0", 0, 1, false},
    {48, "Number of Transfers", N, "2", 1, 10, false},
    {49, "Ascii Binary mode", N, "0", 0, 2, false},
    {50, "Auto Ascii files", Txt, nullptr, 0, 0, false},
    {51, "Auto Ascii no extension", B, "0", 0, 1, false},
    {52, "Auto Ascii dotfiles", B, "1", 0, 1, false},
    {53, "Theme", Txt, "default", 0, 0, false},
    {54, "Last Server Path", Txt, "", 0, 0, false},
    {55, "Concurrent download limit", N, "0", 0, 10, false},
    {56, "Concurrent upload limit", N, "0", 0, 10, false},
    {57, "Show debug menu", B, "0", 0, 1, false},
    {58, "File exists action download", N, "0", 0, 7, false},
    {59, "File exists action upload", N, "0", 0, 7, false},
    {60, "Allow ascii resume", B, "0", 0, 1, false},
    {61, "Show Tree Local", B, "0", 0, 1, false},
    {62, "Show Tree Remote", B, "0", 0, 1, false},
    {63, "File Pane Layout", N, "0", 0, 3, false},
    {64, "File Pane Swap", B, "0", 0, 1, false},
    {65, "Filelist directory sort", N, "0", 0, 2, false},
    {66, "Filelist name sort", N, "0", 0, 2, false},
    {67, "Queue successful autoclear", B, "0", 0, 1, false},
    {68, "Queue column widths", Txt, "", 0, 0, false},
    {69, "Local filelist colwidths", Txt, "", 0, 0, false},
    {70, "Remote filelist colwidths", Txt, "", 0, 0, false},
    {71, "Window position and size", Txt, "", 0, 0, false},
    {72, "Splitter positions (v2)", Txt, "", 0, 0, false},
    {73, "Local filelist sortorder", Txt, "", 0, 0, false},
    {74, "Remote filelist sortorder", Txt, "", 0, 0, false},
    {75, "Time Format", Txt, "", 0, 0, false},
    {76, "Date Format", Txt, "", 0, 0, false},
    {77, "Show message log", B, "1", 0, 1, false},
    {78, "Show queue", B, "1", 0, 1, false},
    {79, "Size format", N, "0", 0, 3, false},
    {80, "Size thousands separator", B, "1", 0, 1, false},
    {81, "Size decimal places", N, "0", 0, 3, false},
    {82, "Default editor", Txt, "", 0, 0, false},
    {83, "Always use default editor", B, "0", 0, 1, false},
    {84, "Inherit system associations", B, "1", 0, 1, false},
    {85, "Custom file associations", Txt, "", 0, 0, false},
    {86, "Comparison mode", N, "1", 0, 1, false},
    {87, "Comparison threshold", N, "1", 0, 1440, false},
    {88, "Site Manager position", Txt, "", 0, 0, false},
    {89, "Icon theme", Txt, "default", 0, 0, false},
    {90, "Icon scale", N, "125", 25, 400, false},
    {91, "Timestamp in message log", B, "0", 0, 1, false},
    {92, "Sitemanager last selected", Txt, "", 0, 0, false},
    {93, "Local filelist shown columns", Txt, "", 0, 0, false},
    {94, "Remote filelist shown columns", Txt, "", 0, 0, false},
    {95, "Local filelist column order", Txt, "", 0, 0, false},
    {96, "Remote filelist column order", Txt, "", 0, 0, false},
    {97, "Filelist status bar", B, "1", 0, 1, false},
    {98, "Filter toggle state", B, "0", 0, 1, false},
    {99, "Show quickconnect bar", B, "1", 0, 1, false},
    {100, "Messagelog position", N, "2", 0, 2, false},
    {101, "File doubleclick action", N, "0", 0, 2, false},
    {102, "Dir doubleclick action", N, "0", 0, 2, false},
    {103, "Search column widths", Txt, "", 0, 0, false},
    {104, "Search column shown", Txt, "", 0, 0, false},
    {105, "Search column order", Txt, "", 0, 0, false},
    {106, "Search window size", Txt, "", 0, 0, false},
    {107, "Comparison hide identical", B, "0", 0, 1, false},
    {108, "Search sort order", Txt, "", 0, 0, false},
    {109, "Edit track local", B, "1", 0, 1, false},
    {110, "Filteredit window size", Txt, "", 0, 0, false},
    {111, "Already connected choice", N, "0", 0, 2, false},
    {112, "Edit status dialog size", Txt, "", 0, 0, false},
    {113, "Display current speed", B, "0", 0, 1, false},
    {114, "Toolbar hidden", B, "0", 0, 1, false},
    {115, "Strip VMS revisions", B, "0", 0, 1, false},
    {116, "Startup action", N, "0", 0, 2, false},
    {117, "Prompt password save", N, "0", 0, 2, false},
    {118, "Persistent Choices", N, "0", 0, 65535, false},
    {119, "Queue completion action", N, "0", 0, 7, false},
    {120, "Queue completion command", Txt, "", 0, 0, false},
    {121, "Drag and Drop disabled", B, "0", 0, 1, false},
    {122, "Disable update footer", B, "0", 0, 1, false},
    {123, "Tab data", Txt, "", 0, 0, false},
    {124, "Recent Servers", Txt, "", 0, 0, false},
    {125, "Play sound on queue completion", B, "0", 0, 1, false},
    {126, "Show notification bubble", B, "0", 0, 1, false},
    {127, "Request attention on queue completion", B, "1", 0, 1, false},
    {128, "Quickconnect history", Txt, "", 0, 0, false},
    {129, "Master password encryptor", Txt, "", 0, 0, false},
    {130, "Save passwords", N, "1", 0, 2, false},
    {131, "Last Server Host", Txt, "", 0, 0, false},
    {132, "Last local directory", Txt, "", 0, 0, false},
    {133, "Default local directory", Txt, "", 0, 0, false},
    {134, "Show site manager on startup", B, "0", 0, 1, false},
    {135, "Confirm exit", B, "1", 0, 1, false},
    {136, "Greeting version", Txt, "", 0, 0, false},
    {137, "Config Location", Txt, "", 0, 0, true},
    {138, "Kiosk mode", N, "0", 0, 2, true},
    {139, "Cache directory", Txt, "", 0, 0, true},
};

TEST(OptionTable, EveryRowMatches) {
  // The counts must agree before rows are compared. Without this, an option added to the table but
  // not here would go unnoticed, because the loop visits only the rows listed here.
  ASSERT_EQ(std::size(kExpected), kOptionCount);
  for (const auto& e : kExpected) {
    // The number is turned into an OptionId first; the id in the definition and the lookup by name
    // must then lead back to the same one.
    const OptionId id = option_id_from_number(e.id);
    const OptionDef def = options_definition(id);
    SCOPED_TRACE(e.name);
    EXPECT_EQ(def.id, id);
    EXPECT_EQ(def.name, e.name);
    EXPECT_EQ(def.kind, e.kind);
    // Rows with a null default, ids 7 and 50, are skipped here; DefaultsThatAreLeftOpen looks at
    // those two.
    if (e.default_value) {
      EXPECT_EQ(def.default_value, e.default_value);
    }
    EXPECT_EQ(def.min, e.min);
    EXPECT_EQ(def.max, e.max);
    EXPECT_EQ(def.not_saved, e.not_saved);
    EXPECT_EQ(options_id_from_name(e.name), id);
  }
}

TEST(OptionTable, DefaultsThatAreLeftOpen) {
  const std::string resolver(options_definition(OptionId::ExternalAddressResolver).default_value);
  EXPECT_TRUE(resolver.starts_with("https://")) << resolver;
  EXPECT_EQ(options_definition(OptionId::AutoAsciiFiles).default_value,
            "ac|am|asp|bat|c|cfm|cgi|conf|cpp|css|dhtml|diz|h|hpp|htm|html|in|inc|java|js|jsp|"
            "lua|m4|mak|md5|nfo|nsi|pas|patch|php|phtml|pl|po|py|qmail|sh|sha1|sha256|sha512|"
            "shtml|sql|svg|tcl|tpl|txt|vbs|xhtml|xml|xrc");
}

// There is no trimming, no case folding and no dropping of the (v2) suffix: each of these near
// misses gives Invalid. The suffix is part of the name, so a value saved without it is not taken
// for this option.
TEST(OptionTable, NameLookupIsExact) {
  for (const char* name : {"timeout", "Timeout ", " Timeout", "Socket recv buffer size", "",
                           "Socket recv buffer size (v2) "}) {
    EXPECT_EQ(options_id_from_name(name), OptionId::Invalid) << '"' << name << '"';
  }
  EXPECT_EQ(options_id_from_name("Socket recv buffer size (v2)"), OptionId::SocketRecvBufferSize);
  EXPECT_EQ(options_id_from_name("Splitter positions (v2)"), OptionId::SplitterPositions);
}

TEST(OptionTable, IdsOutsideTheTable) {
  // Ids run from 0 to 139, so 140 is the first number past the end and -1 the first before the
  // start.
  EXPECT_EQ(option_id_from_number(140), OptionId::Invalid);
  EXPECT_EQ(option_id_from_number(-1), OptionId::Invalid);
  // Invalid can be passed to the calls below: its definition has an empty name, a store to it
  // changes nothing and leaves the dirty flag alone, and reading it gives an empty text.
  EXPECT_EQ(options_definition(OptionId::Invalid).name, "");
  auto options = options_store_new();
  options_set_string(*options, OptionId::Invalid, "x");
  EXPECT_EQ(options_get_string(*options, OptionId::Invalid), "");
  EXPECT_FALSE(options_is_dirty(*options));
  EXPECT_TRUE(options_sorted_values(*options).empty());
}

TEST(OptionsStore, NewStoreGivesDefaults) {
  auto options = options_store_new();
  EXPECT_FALSE(options_is_dirty(*options));
  EXPECT_EQ(options_get_string(*options, OptionId::Theme), "default");
  EXPECT_EQ(options_get_int(*options, OptionId::Timeout), 20);
  EXPECT_EQ(options_get_int(*options, OptionId::SocketRecvBufferSize), 4194304);
  EXPECT_EQ(options_get_int(*options, OptionId::ShowMessageLog), 1);
  // Defaults come from the table, not from entries, so a new store has nothing to save.
  EXPECT_TRUE(options_sorted_values(*options).empty());
}

// Each text is stored as it stands and parsed on reading: surrounding white space is trimmed, then
// an optional single sign and ASCII digits must fill the rest. For Timeout, 99999 is cut to the
// maximum 9999 and -3 is raised to 0, whereas 7x is no number and gives the default 20.
TEST(OptionsStore, ReadingNumbers) {
  struct Case {
    OptionId id;
    const char* stored;
    std::int64_t expected;
  };
  // Overflow and clamping are different cases. 9223372036854775807 still fits in 64 bits and is
  // clamped to 65535, but 99999999999999999999 does not fit, so it counts as no number and yields
  // the default instead of the maximum.
  const Case cases[] = {
      {OptionId::Timeout, " 45 ", 45},
      {OptionId::Timeout, "\t45\n", 45},
      {OptionId::Timeout, "\u00a045\u3000", 45},  // Unicode white space is trimmed too
      {OptionId::Timeout, "99999", 9999},
      {OptionId::Timeout, "-3", 0},
      {OptionId::Timeout, "+7", 7},
      {OptionId::Timeout, "007", 7},
      {OptionId::Timeout, "7x", 20},
      {OptionId::Timeout, "0x10", 20},
      {OptionId::Timeout, "1e3", 20},
      {OptionId::Timeout, "4 5", 20},
      {OptionId::Timeout, "+", 20},
      {OptionId::Timeout, "-", 20},
      {OptionId::Timeout, "+-5", 20},
      {OptionId::Timeout, "--5", 20},
      {OptionId::Timeout, "", 20},
      {OptionId::Timeout, "\u0665", 20},  // a digit, but not an ASCII one
      {OptionId::Timeout, "99999999999999999999", 20},
      {OptionId::LimitPortsOffset, "-70000", -65535},
      {OptionId::LimitPortsOffset, "-9223372036854775808", -65535},
      {OptionId::LimitPortsOffset, "9223372036854775807", 65535},
      {OptionId::SocketRecvBufferSize, "-1", -1},
      {OptionId::SocketRecvBufferSize, "-2", -1},
      {OptionId::CacheTtl, "5", 30},
      {OptionId::LimitLocalPorts, "5", 5},  // booleans are not clamped
      {OptionId::LimitLocalPorts, "-9", -9},
      {OptionId::Theme, "default", 0},
      {OptionId::LoggingFile, "123456789", 123456789},  // nor are texts
      {OptionId::LoggingFile, "x", 0},
  };
  for (const auto& c : cases) {
    auto options = options_store_new();
    options_set_string(*options, c.id, c.stored);
    EXPECT_EQ(options_get_int(*options, c.id), c.expected)
        << options_definition(c.id).name << " = \"" << c.stored << '"';
    // Reading as an integer leaves the stored text alone: after 99999 reads as 9999, the text is
    // still 99999.
    EXPECT_EQ(options_get_string(*options, c.id), c.stored);
  }
}

// Here the limit is applied before the text is stored, unlike options_set_string, which keeps an
// out-of-range text until it is read. 100000 for Timeout is stored as 9999.
TEST(OptionsStore, SetIntClampsNumberOptionsOnly) {
  auto options = options_store_new();
  options_set_int(*options, OptionId::Timeout, 100000);
  EXPECT_EQ(options_get_string(*options, OptionId::Timeout), "9999");
  options_set_int(*options, OptionId::LimitPortsOffset, -100000);
  EXPECT_EQ(options_get_string(*options, OptionId::LimitPortsOffset), "-65535");
  options_set_int(*options, OptionId::ViewHiddenFiles, 7);
  EXPECT_EQ(options_get_string(*options, OptionId::ViewHiddenFiles), "7");
  // Text options have the range 0 to 0 in the table, so clamping them would turn -12 into 0.
  options_set_int(*options, OptionId::LoggingFile, -12);
  EXPECT_EQ(options_get_string(*options, OptionId::LoggingFile), "-12");
}

TEST(OptionsStore, DirtyFlag) {
  auto options = options_store_new();
  // Storing the default text on an option without an entry still creates one.
  options_set_string(*options, OptionId::Timeout, "20");
  // The dirty flag reports a change to the entries, not to the effective value, which is 20 before
  // and after.
  EXPECT_TRUE(options_is_dirty(*options));
  // Returns whether the flag was set and resets it in the same call, so the first call gives true
  // and the second false.
  EXPECT_TRUE(options_clear_dirty(*options));
  EXPECT_FALSE(options_clear_dirty(*options));

  options_set_string(*options, OptionId::Timeout, "20");  // same text: no change
  EXPECT_FALSE(options_is_dirty(*options));
  // The integer becomes the text 20 before the comparison, so this is no change either.
  options_set_int(*options, OptionId::Timeout, 20);
  EXPECT_FALSE(options_is_dirty(*options));
  options_set_string_owned(*options, OptionId::Timeout, std::string("21"));
  EXPECT_TRUE(options_is_dirty(*options));
  ASSERT_EQ(options_sorted_values(*options).size(), 1u);
}

// Locking stores a value and closes the option to the three ordinary setters and the toggle, which
// then change nothing; another options_set_locked still replaces the value. Neither locking nor a
// refused store sets the dirty flag, so the flag stays a sign of ordinary changes.
TEST(OptionsStore, LockedOptions) {
  auto options = options_store_new();
  options_set_locked(*options, OptionId::Timeout, "30");
  EXPECT_TRUE(options_is_locked(*options, OptionId::Timeout));
  EXPECT_FALSE(options_is_locked(*options, OptionId::ReconnectCount));
  EXPECT_FALSE(options_is_dirty(*options));
  EXPECT_EQ(options_get_int(*options, OptionId::Timeout), 30);

  options_set_string(*options, OptionId::Timeout, "40");
  options_set_string_owned(*options, OptionId::Timeout, "41");
  options_set_int(*options, OptionId::Timeout, 50);
  EXPECT_EQ(options_get_int(*options, OptionId::Timeout), 30);
  EXPECT_FALSE(options_is_dirty(*options));

  options_set_locked(*options, OptionId::Timeout, "60");  // replaces a locked value
  EXPECT_EQ(options_get_int(*options, OptionId::Timeout), 60);
  EXPECT_FALSE(options_is_dirty(*options));

  // Locked at 1, its default; a toggle that got through would leave 0.
  options_set_locked(*options, OptionId::ShowQueue, "1");
  options_toggle_bool(*options, OptionId::ShowQueue);
  EXPECT_EQ(options_get_string(*options, OptionId::ShowQueue), "1");
}

// The toggle reads the option as an integer and stores 0 for a nonzero value and 1 for zero. The
// old number is not remembered: 5 becomes 0, and the next toggle would give 1, not 5.
TEST(OptionsStore, ToggleBool) {
  auto options = options_store_new();
  options_toggle_bool(*options, OptionId::ShowQueue);  // default "1"
  EXPECT_EQ(options_get_string(*options, OptionId::ShowQueue), "0");
  options_toggle_bool(*options, OptionId::ShowQueue);
  EXPECT_EQ(options_get_string(*options, OptionId::ShowQueue), "1");
  options_set_string(*options, OptionId::ViewHiddenFiles, "5");
  options_toggle_bool(*options, OptionId::ViewHiddenFiles);
  EXPECT_EQ(options_get_string(*options, OptionId::ViewHiddenFiles), "0");
  options_set_string(*options, OptionId::ViewHiddenFiles, "junk");  // reads as the default 0
  options_toggle_bool(*options, OptionId::ViewHiddenFiles);
  EXPECT_EQ(options_get_string(*options, OptionId::ViewHiddenFiles), "1");
}

// Ids decide the order, not the sequence of the stores: UsePasvMode (0), Timeout (11), ConfirmExit
// (135). The other four are marked not_saved in the table, and KioskMode shows that locking such
// an option does not bring it into the list.
TEST(OptionsStore, SortedValuesLeaveOutUnsavedOptions) {
  auto options = options_store_new();
  options_set_string(*options, OptionId::CacheDirectory, "/tmp/c");
  options_set_string(*options, OptionId::Timeout, "30");
  options_set_string(*options, OptionId::LastResolvedIp, "1.2.3.4");
  options_set_locked(*options, OptionId::KioskMode, "2");
  options_set_string(*options, OptionId::ConfigLocation, "/x");
  options_set_string(*options, OptionId::UsePasvMode, "0");
  options_set_string(*options, OptionId::ConfirmExit, "0");
  const auto values = options_sorted_values(*options);
  const std::vector<std::pair<OptionId, std::string>> expected{
      {OptionId::UsePasvMode, "0"}, {OptionId::Timeout, "30"}, {OptionId::ConfirmExit, "0"}};
  EXPECT_EQ(values, expected);
}

// Readers must only ever see one of the texts that writers store, never a torn value.
TEST(OptionsStore, ConcurrentReadersAndWriters) {
  auto options = options_store_new();
  // The texts differ in length and first digit, so a mix of two is unlikely to equal a third. As
  // numbers they lie within the range of SpeedlimitInbound, so reading does not clamp them.
  const std::set<std::string> written{"100", "200000", "3"};
  // Atomic because three readers may set it at the same time.
  std::atomic<bool> bad{false};
  // Declared after the objects the threads refer to, so on any exit from the test the threads are
  // joined before those objects are destroyed.
  std::vector<std::jthread> threads;
  for (int w = 0; w < 2; ++w) {
    // w is copied because the loop variable changes while the thread runs; the rest is shared by
    // reference.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 5000; ++i) {
        // The offset w makes the two writers store different texts at the same step: at i = 0 one
        // writes 100 and the other 200000.
        auto it = std::next(written.begin(), (i + w) % written.size());
        options_set_string(*options, OptionId::SpeedlimitInbound, *it);
        // Every hundredth step also locks ProxyHost, so locking runs alongside the plain stores
        // and the readers' calls.
        if (i % 100 == 0) options_set_locked(*options, OptionId::ProxyHost, "h");
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        const std::string text = options_get_string(*options, OptionId::SpeedlimitInbound);
        if (!written.contains(text) && text != "0") bad = true;  // or still the default
        // This is a second read, and a writer may have come between, so n is checked against the
        // whole set of numbers and not against text.
        const auto n = options_get_int(*options, OptionId::SpeedlimitInbound);
        if (n != 0 && n != 100 && n != 200000 && n != 3) bad = true;
        (void)options_is_locked(*options, OptionId::ProxyHost);
        (void)options_sorted_values(*options);
      }
    });
  }
  // Destroying a jthread joins it, so bad is read after all five threads have ended.
  threads.clear();
  EXPECT_FALSE(bad);
  // Both writers lock it in their first step, i = 0, so it must be locked once they have finished.
  EXPECT_TRUE(options_is_locked(*options, OptionId::ProxyHost));
}

}  // namespace
}  // namespace quillon::core
