/*
 * Checks how window layout values travel between stored text and floats, first in memory and then
 * through layout.xml. layout_from_store reads a store's items into a WindowLayout, and
 * layout_to_store puts the values back as text and marks the store dirty when one differs. The
 * last test adds layout_load and layout_save, with the options deciding whether the file is
 * written.
 */
#include "gui/state/layout.hpp"

#include <gtest/gtest.h>

#include "core/options.hpp"
#include "storage/settings_file.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::gui {
namespace {

TEST(Layout, ValuesFromTheStore) {
  storage::LayoutStore store;
  EXPECT_EQ(layout_from_store(store), WindowLayout{});
  EXPECT_EQ(WindowLayout{}, (WindowLayout{0.5f, 0.35f, 0.35f, 120.0f, 160.0f}));

  // Text that isn't wholly a number leaves that field at its default: the leading blank in " 90"
  // gives 160, not 90.
  store.items = {{"pane_split", "0.95"},
                 {"tree_split_local", "wide"},
                 {"tree_split_remote", ""},
                 {"log_height", "300"},
                 {"queue_height", " 90"}};
  const WindowLayout layout = layout_from_store(store);
  EXPECT_FLOAT_EQ(layout.pane_split, 0.95f);  // no range check when read
  EXPECT_FLOAT_EQ(layout.tree_split_local, 0.35f);
  EXPECT_FLOAT_EQ(layout.tree_split_remote, 0.35f);
  EXPECT_FLOAT_EQ(layout.log_height, 300.0f);
  EXPECT_FLOAT_EQ(layout.queue_height, 160.0f);
}

TEST(Layout, ShortestTextsAndDirtyOnlyOnChange) {
  EXPECT_EQ(layout_value_text(120.0f), "120");
  EXPECT_EQ(layout_value_text(0.5f), "0.5");
  EXPECT_EQ(layout_value_text(0.35f), "0.35");
  // Compared exactly, so the short text must still carry enough digits to give back the same
  // float.
  EXPECT_EQ(layout_parse_value(layout_value_text(0.1f + 0.2f)), 0.1f + 0.2f);

  storage::LayoutStore store;
  // These texts equal the defaults, so storing a default WindowLayout changes nothing.
  store.items = {{"pane_split", "0.5"}, {"tree_split_local", "0.35"}, {"tree_split_remote", "0.35"},
                 {"log_height", "120"}, {"queue_height", "160"},      {"someone_elses", "kept"}};
  layout_to_store(WindowLayout{}, store);
  EXPECT_FALSE(store.dirty);
  WindowLayout moved;
  moved.log_height = 200;
  layout_to_store(moved, store);
  EXPECT_TRUE(store.dirty);
  EXPECT_EQ(storage::layout_store_get(store, "log_height"), "200");
  EXPECT_EQ(storage::layout_store_get(store, "someone_elses"), "kept");
  EXPECT_EQ(storage::layout_store_get(store, "missing"), std::nullopt);
}

TEST(Layout, SavedFileKeepsUnknownKeysAndKioskModeWritesNothing) {
  test::TempDir dir;
  // Must be set before layout_load, which finds layout.xml through it.
  test::EnvGuard env("QUILLON_CONFIG_DIR", dir.path().c_str());
  test::write_file(dir / "layout.xml",
                   "<Quillon version=\"1\" platform=\"windows\"><Layout>"
                   "<Item name=\"zz_other\">x</Item><Item name=\"pane_split\">0.5</Item>"
                   "</Layout></Quillon>");
  auto store = storage::layout_load();
  ASSERT_TRUE(store);
  auto options = core::options_store_new();
  WindowLayout layout = layout_from_store(*store);
  layout.queue_height = 210;
  layout_to_store(layout, *store);

  // The store holds an unsaved queue_height here, yet the save reports success and leaves the file
  // as it was.
  core::options_set_locked(*options, core::OptionId::KioskMode, "2");
  const std::string before = test::read_file(dir / "layout.xml");
  ASSERT_TRUE(storage::layout_save(*store, *options));
  EXPECT_EQ(test::read_file(dir / "layout.xml"), before);

  // Saving the same store again shows that the skipped save did not lose the pending 210.
  auto writable = core::options_store_new();
  ASSERT_TRUE(storage::layout_save(*store, *writable));
  auto back = storage::layout_load();
  ASSERT_TRUE(back);
  EXPECT_EQ(storage::layout_store_get(*back, "zz_other"), "x");
  EXPECT_EQ(storage::layout_store_get(*back, "queue_height"), "210");
  EXPECT_EQ(layout_from_store(*back).queue_height, 210.0f);
}

}  // namespace
}  // namespace quillon::gui
