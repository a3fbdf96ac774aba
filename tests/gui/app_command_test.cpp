/*
 * Checks the two views of a command that its callers can compare: equality through app_command_eq
 * and the text form through app_command_text. Commands are built with the AppCommand factories,
 * and the expected texts are spelled out in full, so a change in spacing, quoting or field order
 * fails here.
 */
#include "gui/app_command.hpp"

#include <gtest/gtest.h>

namespace quillon::gui {
namespace {

using K = AppCommandKind;

// Gives a path with no prefix and the empty flag off, the baseline that the equality test then
// alters one field at a time.
core::ServerPath unix_path(std::vector<std::string> segments) {
  return core::ServerPath{core::ServerType::Unix, std::nullopt, std::move(segments), false};
}

TEST(AppCommand, Equality) {
  EXPECT_TRUE(app_command_eq(AppCommand::plain(K::Export), AppCommand::plain(K::Export)));
  EXPECT_FALSE(app_command_eq(AppCommand::plain(K::Export), AppCommand::plain(K::Import)));
  EXPECT_FALSE(app_command_eq(AppCommand::local_upload(true), AppCommand::local_upload(false)));
  EXPECT_FALSE(app_command_eq(AppCommand::select_tab(1), AppCommand::select_tab(2)));
  // Both carry the number 1, so the kind has to count as well as the payload.
  EXPECT_FALSE(app_command_eq(AppCommand::select_tab(1), AppCommand::open_bookmark(1)));
  EXPECT_TRUE(app_command_eq(AppCommand::connect_site("0/My Sites/a"),
                             AppCommand::connect_site("0/My Sites/a")));
  // Site paths are compared with case: a and A are two sites.
  EXPECT_FALSE(app_command_eq(AppCommand::connect_site("0/My Sites/a"),
                              AppCommand::connect_site("0/My Sites/A")));
  // Local folders compare by components.
  EXPECT_TRUE(app_command_eq(AppCommand::local_change_dir("/home//me"),
                             AppCommand::local_change_dir("/home/me")));
  EXPECT_FALSE(app_command_eq(AppCommand::local_change_dir("/home/me"),
                              AppCommand::local_change_dir("/home/you")));
  // Server folders differing only in the empty flag, or in whether a prefix exists.
  core::ServerPath a = unix_path({"x"});
  core::ServerPath b = a;
  b.empty = true;
  EXPECT_FALSE(app_command_eq(AppCommand::remote_change_dir(a), AppCommand::remote_change_dir(b)));
  // Starting over from a turns the empty flag off again, leaving the prefix as the sole
  // difference.
  b = a;
  b.prefix = "";
  EXPECT_FALSE(app_command_eq(AppCommand::remote_change_dir(a), AppCommand::remote_change_dir(b)));
  EXPECT_TRUE(app_command_eq(AppCommand::remote_change_dir(a),
                             app_command_clone(AppCommand::remote_change_dir(a))));
}

TEST(AppCommand, TextForm) {
  EXPECT_EQ(app_command_text(AppCommand::plain(K::QueueClearFailed)), "QueueClearFailed");
  EXPECT_EQ(app_command_text(AppCommand::select_tab(3)), "SelectTab(3)");
  EXPECT_EQ(app_command_text(AppCommand::connect_site("0/My Sites/a")),
            "ConnectSite(\"0/My Sites/a\")");
  EXPECT_EQ(app_command_text(AppCommand::local_upload(true)), "LocalUpload { queue_only: true }");
  EXPECT_EQ(app_command_text(AppCommand::remote_copy_url(false)),
            "RemoteCopyUrl { with_password: false }");
  EXPECT_EQ(app_command_text(AppCommand::remote_change_dir(unix_path({"a", "b"}))),
            "RemoteChangeDir(ServerPath { server_type: Unix, prefix: None, segments: [\"a\", "
            "\"b\"], empty: false })");
  // Casting each index works only while the kinds are numbered from 0 without gaps up to
  // kAppCommandKindCount; a kind whose name comes back as "Unknown" fails.
  for (std::size_t k = 0; k < kAppCommandKindCount; ++k) {
    EXPECT_NE(app_command_kind_name(static_cast<K>(k)), "Unknown");
  }
}

}  // namespace
}  // namespace quillon::gui
