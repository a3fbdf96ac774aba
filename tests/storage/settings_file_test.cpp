/*
 * Covers how the program finds its directories and how it reads and writes settings.xml and
 * layout.xml. A directory comes from an environment variable or an administrator's defaults
 * document, else from the platform's folder. The defaults document also yields options, which pass
 * through a list of pairs and a list of ids before they are applied and may be locked. Settings
 * then flow between the option store and the file, guided by a dirty flag, by locks and by kiosk
 * mode. The layout store has its own path and dirty flag and follows similar rules.
 */
#include "storage/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/folders.hpp"
#include "storage/paths.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "test_util.hpp"

namespace quillon::storage {
namespace {

namespace fs = std::filesystem;
using core::OptionId;
using test::EnvGuard;
using test::read_file;
using test::TempDir;
using test::write_file;

// Builds the document in memory, so no defaults file has to be installed. Order and duplicates are
// kept as given, since several tests depend on which of two equal names wins. A null name makes a
// Setting without the attribute.
XmlElement defaults_doc(std::initializer_list<std::pair<const char*, const char*>> settings) {
  XmlElement root = xml_new_root();
  XmlElement& list = root.append_child("Settings");
  for (const auto& [name, value] : settings) {
    XmlElement& s = xml_append_text_child(list, "Setting", value);
    if (name != nullptr) s.set_attribute("name", name);
  }
  return root;
}

// Each block removes one source so that the next one in line decides. The variable wins over
// everything, then the defaults document, then the roaming data folder.
TEST(SettingsDir, EnvironmentThenDefaultsThenRoamingData) {
  TempDir dir;
  // Both fallbacks point into the temporary directory, so the test never touches the real user's
  // folders.
  EnvGuard xdg("XDG_CONFIG_HOME", (dir / "roaming").c_str());
  EnvGuard home("HOME", (dir / "home").c_str());
  {
    EnvGuard env("QUILLON_CONFIG_DIR", (dir / "from-env" / "deep").c_str());
    // Neither "from-env" nor "deep" exists yet, so the resolver has to create the whole chain.
    const fs::path got = resolve_config_dir_with(nullptr);
    EXPECT_EQ(got, dir / "from-env" / "deep");
    EXPECT_TRUE(fs::is_directory(got));
    struct stat st {};
    ASSERT_EQ(::stat(got.c_str(), &st), 0);
    // The mask strips the file type bits. What remains must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    EnvGuard env("QUILLON_CONFIG_DIR", "~/cfg");
    // The tilde stands for HOME, which was redirected above.
    EXPECT_EQ(resolve_config_dir_with(nullptr), dir / "home" / "cfg");
  }
  {
    EnvGuard env("QUILLON_CONFIG_DIR", "   ");  // blank: ignored
    EXPECT_EQ(resolve_config_dir_with(nullptr), dir / "roaming" / "Quillon");
    const XmlElement defaults = defaults_doc({{"Config Location", (dir / "admin").c_str()},
                                              {"Config Location", (dir / "second").c_str()}});
    EXPECT_EQ(resolve_config_dir_with(&defaults), dir / "admin");  // the first one decides
    const XmlElement blank = defaults_doc({{"Config Location", "  "}});
    // A blank setting is treated like a blank variable: it is skipped and the search goes on.
    EXPECT_EQ(resolve_config_dir_with(&blank), dir / "roaming" / "Quillon");
  }
}

TEST(SettingsDir, CacheDirectory) {
  TempDir dir;
  EnvGuard data("XDG_DATA_HOME", (dir / "local").c_str());
  // The cache lives under the local data folder, not the roaming one used for settings, and is
  // created on demand too.
  EXPECT_EQ(resolve_cache_dir_with(nullptr), dir / "local" / "Quillon");
  EXPECT_TRUE(fs::is_directory(dir / "local" / "Quillon"));
  const XmlElement defaults = defaults_doc({{"Cache directory", (dir / "c").c_str()}});
  EXPECT_EQ(resolve_cache_dir_with(&defaults), dir / "c");
}

TEST(SettingsDir, DefaultsPaths) {
  const fs::path program = platform::program_dir().value();
  // Spaces are trimmed first, then a lone dot means the program's folder.
  EXPECT_EQ(resolve_defaults_path(" . "), program);
  EXPECT_EQ(resolve_defaults_path("./conf"), program / "conf");
  // The escaped text is .//\conf: after the dot a whole run of separators is skipped, slashes and
  // backslashes alike.
  EXPECT_EQ(resolve_defaults_path(".//\\conf"), program / "conf");
  EXPECT_EQ(resolve_defaults_path("conf"), fs::path("conf"));
  // A leading dot counts only as a complete path component. "..conf" and ".conf" are ordinary
  // names and stay relative, as "conf" does.
  EXPECT_EQ(resolve_defaults_path("..conf"), fs::path("..conf"));
  EXPECT_EQ(resolve_defaults_path(".conf"), fs::path(".conf"));
  EnvGuard var("QUILLON_TEST_VAR", "/from/var");
  EXPECT_EQ(resolve_defaults_path("$QUILLON_TEST_VAR/x"), fs::path("/from/var/x"));

  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  // Ordered so that the first two must be passed over: one doesn't exist and the other is a
  // folder. Cutting the span to those two leaves no match.
  const fs::path candidates[] = {dir / "missing", dir / "folder", dir / "file"};
  EXPECT_EQ(find_existing_file(candidates), dir / "file");
  EXPECT_EQ(find_existing_file(std::span(candidates, 2)), std::nullopt);
  EXPECT_EQ(format_local_datetime(std::nullopt), "");
  testutil::TimeZoneGuard tz("Asia/Tokyo");
  // 20:00:05 in UTC is nine hours behind Tokyo, so the local time is 05:00:05 on the next day,
  // which also changes the year.
  const auto when = std::chrono::sys_days(std::chrono::year(2023) / 12 / 31) +
                    std::chrono::hours(20) + std::chrono::seconds(5);
  EXPECT_EQ(format_local_datetime(when), "2024-01-01 05:00:05");
}

TEST(Defaults, SettingsListAndLockDown) {
  // Seven settings go in. The one without a name is lost when the list is read, leaving six, and
  // the unknown option is lost when names become ids, leaving five.
  const XmlElement doc = defaults_doc({{"Timeout", "30"},
                                       {nullptr, "no name"},
                                       {"No such option", "1"},
                                       {"Timeout", "45"},
                                       {"Kiosk mode", " 2 "},
                                       {"Kiosk mode", "0"},
                                       {"Theme", ""}});
  const auto pairs = defaults_settings_list_from(&doc);
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs.back(), (SettingPair{"Theme", ""}));
  // The lookup returns the first match, 30, and is case-sensitive. Applying the list to the
  // options works the other way round: the later 45 overwrites it.
  EXPECT_EQ(find_pair_by_key(pairs, "Timeout")->second, "30");
  EXPECT_EQ(find_pair_by_key(pairs, "timeout"), nullptr);
  const auto ids = defaults_settings_to_ids(pairs);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0].first, OptionId::Timeout);

  auto options = core::options_store_new();
  defaults_apply_to_options(*options, ids);
  EXPECT_EQ(core::options_get_int(*options, OptionId::Timeout), 45);  // the later one wins
  EXPECT_TRUE(core::options_is_locked(*options, OptionId::Timeout));  // lock-down on
  // An empty value is a setting as well, so the option is locked like the others.
  EXPECT_TRUE(core::options_is_locked(*options, OptionId::Theme));
  // Locking covers the options the document names, not the whole store.
  EXPECT_FALSE(core::options_is_locked(*options, OptionId::ShowMessageLog));
  EXPECT_EQ(core::options_get_int(*options, OptionId::KioskMode), 0);  // the last value stored

  // The kiosk value in letters turns lock-down off but is still stored, locked.
  const XmlElement letters = defaults_doc({{"Kiosk mode", "two"}, {"Timeout", "30"}});
  // A new store, because the locks set above would otherwise carry over.
  auto plain = core::options_store_new();
  defaults_apply_to_options(*plain,
                            defaults_settings_to_ids(defaults_settings_list_from(&letters)));
  EXPECT_FALSE(core::options_is_locked(*plain, OptionId::Timeout));
  EXPECT_TRUE(core::options_is_locked(*plain, OptionId::KioskMode));
  EXPECT_EQ(core::options_get_string(*plain, OptionId::KioskMode), "two");
  EXPECT_TRUE(defaults_settings_list_from(nullptr).empty());
}

// env and file both take their path from dir, so dir must stay the first member.
struct SettingsFixture : ::testing::Test {
  TempDir dir;
  EnvGuard env{"QUILLON_CONFIG_DIR", dir.path().c_str()};
  core::OptionsPtr options = core::options_store_new();
  fs::path file = dir / "settings.xml";
};

// A missing file counts as success. Loading leaves the defaults in place, doesn't mark the store
// dirty and doesn't create the file.
TEST_F(SettingsFixture, LoadWithoutAFileKeepsDefaults) {
  ASSERT_TRUE(settings_load(*options));
  EXPECT_EQ(core::options_get_int(*options, OptionId::Timeout), 20);
  EXPECT_FALSE(core::options_is_dirty(*options));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsFixture, SavesChangedOptionsInIdOrder) {
  // Changed in the opposite order to the one expected in the file, so the order found there can't
  // come from the order of the changes.
  core::options_set_int(*options, OptionId::ShowMessageLog, 0);
  core::options_set_int(*options, OptionId::Timeout, 30);
  core::options_set_string(*options, OptionId::LastResolvedIp, "1.2.3.4");  // never saved
  core::options_set_string(*options, OptionId::Theme, "default");           // the default
  ASSERT_TRUE(settings_save(*options, nullptr));
  // A successful save clears the flag.
  EXPECT_FALSE(core::options_is_dirty(*options));
  const std::string text = read_file(file);
  const auto timeout = text.find("<Setting name=\"Timeout\">30</Setting>");
  const auto log = text.find("<Setting name=\"Show message log\">0</Setting>");
  ASSERT_NE(timeout, std::string::npos) << text;
  ASSERT_NE(log, std::string::npos) << text;
  EXPECT_LT(timeout, log);
  EXPECT_EQ(text.find("Last resolved IP"), std::string::npos);
  EXPECT_EQ(text.find("Theme"), std::string::npos);

  // Back at its default, an option disappears from the file.
  core::options_set_int(*options, OptionId::Timeout, 20);
  ASSERT_TRUE(settings_save(*options, nullptr));
  EXPECT_EQ(read_file(file).find("Timeout"), std::string::npos);

  // Reads into a fresh store, so the value can only have come from the file.
  auto loaded = core::options_store_new();
  ASSERT_TRUE(settings_load(*loaded));
  EXPECT_EQ(core::options_get_int(*loaded, OptionId::ShowMessageLog), 0);
}

TEST_F(SettingsFixture, ReadsElementsLeniently) {
  // Odd elements are skipped without failing the load: one without a name, one with an unknown
  // name, and one that isn't a Setting although it names a real option.
  write_file(file,
             "<Quillon3><Settings>"
             "<Setting name=\"Timeout\"> 45 </Setting>"
             "<Setting>no name</Setting>"
             "<Setting name=\"Nope\">1</Setting>"
             "<Other name=\"Theme\">x</Other>"
             "<Setting name=\"Logging file\"></Setting>"
             "<Setting name=\"Reconnect count\"/>"
             "<Setting name=\"Kiosk mode\">2</Setting>"
             "</Settings></Quillon3>");
  ASSERT_TRUE(settings_load(*options));
  // Values that come from the file aren't changes, so there is nothing to save afterwards.
  EXPECT_FALSE(core::options_is_dirty(*options));
  // The text is stored with its spaces, and they are ignored when it is read as a number.
  EXPECT_EQ(core::options_get_string(*options, OptionId::Timeout), " 45 ");
  EXPECT_EQ(core::options_get_int(*options, OptionId::Timeout), 45);
  EXPECT_EQ(core::options_get_string(*options, OptionId::Theme), "default");
  EXPECT_EQ(core::options_get_string(*options, OptionId::ReconnectCount), "");
  // The stored text is empty, as the line above shows, yet the number read is 2: an empty value
  // doesn't turn into 0.
  EXPECT_EQ(core::options_get_int(*options, OptionId::ReconnectCount), 2);
  // "Kiosk mode" 2 read from settings.xml: every writer now skips.
  EXPECT_EQ(core::options_get_int(*options, OptionId::KioskMode), 2);
  const std::string before = read_file(file);
  // Makes the store differ from the file, so an unchanged file proves that the save was skipped
  // and not merely unnecessary.
  core::options_set_int(*options, OptionId::Timeout, 99);
  ASSERT_TRUE(settings_save(*options, nullptr));
  EXPECT_EQ(read_file(file), before);
}

TEST_F(SettingsFixture, LockedOptionsAreNeitherReadNorWritten) {
  // Sets the value and the lock together. The 50 offered below must not replace the 33.
  core::options_set_locked(*options, OptionId::Timeout, "33");
  XmlElement root = xml_new_root();
  xml_append_text_child(xml_child_element_or_insert(root, "Settings"), "Setting", "50")
      .set_attribute("name", "Timeout");
  settings_read_element(root, *options);
  EXPECT_EQ(core::options_get_int(*options, OptionId::Timeout), 33);
  const XmlElement written = settings_write_element(*options, nullptr);
  // 33 differs from the default of 20 and would normally be written. The lock keeps it out.
  EXPECT_TRUE(written.children.empty());
}

TEST_F(SettingsFixture, DamagedFileIsReportedAndKept) {
  // The XML is well formed. It is refused for its version, and the message says so instead of
  // calling the file damaged.
  write_file(file, "<Quillon version=\"2\"><Settings/></Quillon>");
  auto loaded = settings_load(*options);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), file.string() +
                                " was saved by a newer version of Quillon.\nLoading it with this "
                                "version could lose data.");
  EXPECT_FALSE(core::options_is_dirty(*options));
  core::options_set_int(*options, OptionId::Timeout, 30);
  // A failed load doesn't block later saves. The refused file is set aside under a new name first,
  // so its content isn't lost.
  ASSERT_TRUE(settings_save(*options, nullptr));
  EXPECT_EQ(read_file(dir / "settings.xml.unreadable"),
            "<Quillon version=\"2\"><Settings/></Quillon>");
}

TEST_F(SettingsFixture, LayoutRoundTripAndDirtyFlag) {
  // With no file present the load still succeeds and gives an empty, clean store that already
  // knows its path.
  auto store = layout_load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path, dir / "layout.xml");
  EXPECT_FALSE(store->dirty);
  ASSERT_TRUE(layout_save(*store, *options));
  EXPECT_FALSE(fs::exists(dir / "layout.xml"));  // nothing changed: nothing written

  // Set in reverse key order, so the order in the file shows sorting by key.
  layout_store_set(*store, "pane_split", "0.5");
  layout_store_set(*store, "log_height", "120");
  EXPECT_TRUE(store->dirty);
  ASSERT_TRUE(layout_save(*store, *options));
  EXPECT_FALSE(store->dirty);
  // Storing an equal value must not make the store dirty, or it would cause a needless write.
  layout_store_set(*store, "pane_split", "0.5");  // same value
  EXPECT_FALSE(store->dirty);
  // The content would be the same after a rewrite, so the modification time is compared to show
  // that there was none.
  const auto mtime = fs::last_write_time(dir / "layout.xml");
  ASSERT_TRUE(layout_save(*store, *options));
  EXPECT_EQ(fs::last_write_time(dir / "layout.xml"), mtime);
  const std::string text = read_file(dir / "layout.xml");
  EXPECT_LT(text.find("log_height"), text.find("pane_split"));  // key order

  auto back = layout_load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->items, store->items);

  // Of two items with the same name the later one wins, one without a name is skipped, and one
  // without text is kept as an empty value, so two items remain.
  write_file(dir / "layout.xml",
             "<Quillon><Layout><Item name=\"k\">1</Item><Item>no name</Item>"
             "<Item name=\"k\">2</Item><Item name=\"e\"/></Layout></Quillon>");
  back = layout_load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->items.at("k"), "2");
  EXPECT_EQ(back->items.at("e"), "");
  EXPECT_EQ(back->items.size(), 2u);

  core::options_set_string(*options, OptionId::KioskMode, "2");
  // Makes the store dirty, so kiosk mode is the only reason left for not writing.
  layout_store_set(*back, "k", "3");
  const std::string before = read_file(dir / "layout.xml");
  ASSERT_TRUE(layout_save(*back, *options));
  EXPECT_EQ(read_file(dir / "layout.xml"), before);

  // A store without a path stands for an unreadable file: saving it writes nothing anywhere.
  core::options_set_string(*options, OptionId::KioskMode, "0");
  LayoutStore pathless;
  layout_store_set(pathless, "k", "4");
  const fs::path cwd = fs::current_path();
  // With an empty path, a temporary name built by adding "~" would be just "~" in the current
  // directory. Moving there makes such a stray file visible.
  fs::current_path(dir.path());
  const auto saved = layout_save(pathless, *options);
  // Restored before the next assertion, which would leave the test on failure and strand later
  // tests in a directory that gets removed.
  fs::current_path(cwd);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(fs::exists(dir / "~"));
  EXPECT_EQ(read_file(dir / "layout.xml"), before);
}

}  // namespace
}  // namespace quillon::storage
