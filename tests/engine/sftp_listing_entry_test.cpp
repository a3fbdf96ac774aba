// What the SFTP listing and transfers make of the server's data without a server: mode
// texts, owners from long names, entry flags and times, permission texts, ASCII decisions
// and line-ending conversion.
#include <gtest/gtest.h>

#include "core/options.hpp"
#include "core/unicode.hpp"
#include "engine/sftp/listing_entry.hpp"
#include "engine/sftp/transfer_text.hpp"
#include "engine/transfer_request.hpp"

namespace quillon::engine::sftp {
namespace {

TEST(SftpListingEntry, ModeTexts) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0100644, "-rw-r--r-- (0644)"}, {041777, "drwxrwxrwt (1777)"},
      {0104711, "-rws--x--x (4711)"}, {0104600, "-rwS------ (4600)"},
      {0102070, "----rws--- (2070)"}, {0102000, "------S--- (2000)"},
      {041000, "d--------T (1000)"},  {0120777, "lrwxrwxrwx (0777)"},
      {060660, "brw-rw---- (0660)"},  {0140755, "srwxr-xr-x (0755)"},
      {020620, "crw--w---- (0620)"},  {010600, "prw------- (0600)"},
      {0170644, "-rw-r--r-- (0644)"},  // an unknown type shows as a plain file
  };
  for (const auto& [mode, text] : cases) EXPECT_EQ(mode_text(mode), text) << std::oct << mode;
}

TEST(SftpListingEntry, OwnerFromLongNameOrIds) {
  struct Case {
    std::string longname;
    std::optional<std::uint32_t> uid, gid;
    bool ignore_longname;
    std::string owner;
  };
  const std::vector<Case> cases = {
      {"drwxr-xr-x    2 alice    staff          64 Jan  1 12:00 docs", 5, 6, false, "alice staff"},
      // Tabs and Unicode blanks separate fields too.
      {"-rw-r--r--\t1\u00a0bob\u3000users 5 Jan 1 12:00 x", {}, {}, false, "bob users"},
      {"drwxr-xr-x+ 2 alice staff 64 Jan 1 12:00 docs", 1000, 100, false, "1000 100"},
      {"drwxr-xr-x 2a alice staff 64 Jan 1 12:00 docs", 1000, {}, false, "1000 0"},
      {"xrwxr-xr-x 2 alice staff 64 Jan 1 12:00 docs", {}, {}, false, ""},
      {"drwxr-xr-x 2 alice", 7, 8, false, "7 8"},
      {"drwxr-xr-x 2 alice staff 64 Jan 1 12:00 docs", 7, 8, true, "7 8"},
      {"", {}, {}, false, ""},
  };
  for (const auto& c : cases) {
    NameEntry name{"docs", c.longname, {}};
    name.attributes.uid = c.uid;
    name.attributes.gid = c.gid;
    EXPECT_EQ(owner_text(name, c.ignore_longname), c.owner) << c.longname;
  }
}

TEST(SftpListingEntry, EntryFieldsFromAttributes) {
  NameEntry folder{"docs", "", {}};
  folder.attributes.permissions = 040755;
  folder.attributes.size = 4096;
  folder.attributes.mtime = 86400 + 3661;
  const auto d = dir_entry_from_name(folder, false);
  EXPECT_TRUE(d.is_dir);
  EXPECT_FALSE(d.is_link);
  EXPECT_EQ(d.size, 4096u);  // kept for folders too
  EXPECT_EQ(d.permissions, "drwxr-xr-x (0755)");
  ASSERT_TRUE(d.mtime);
  EXPECT_EQ(d.mtime->time_since_epoch(), std::chrono::seconds(86400 + 3661));
  EXPECT_EQ(d.mtime_precision, kTimePrecisionSecond);
  EXPECT_FALSE(d.format_guessed);

  NameEntry epoch{"old", "", {}};
  epoch.attributes.mtime = 0;
  epoch.attributes.permissions = 0120777;
  const auto e = dir_entry_from_name(epoch, false);
  ASSERT_TRUE(e.mtime);
  EXPECT_EQ(e.mtime->time_since_epoch().count(), 0);
  EXPECT_TRUE(e.is_link);
  EXPECT_FALSE(e.is_dir);

  const auto bare = dir_entry_from_name(NameEntry{"bare", "", {}}, false);
  EXPECT_FALSE(bare.mtime);
  EXPECT_EQ(bare.mtime_precision, 0);
  EXPECT_EQ(bare.permissions, "");
  EXPECT_FALSE(bare.size);
  EXPECT_FALSE(bare.is_dir || bare.is_link);
}

TEST(SftpListingEntry, QuotedNames) {
  EXPECT_EQ(core::quoted_text("a:b"), "\"a:b\"");
  EXPECT_EQ(core::quoted_text("say \"hi\"\\now"), "\"say \\\"hi\\\"\\\\now\"");
  EXPECT_EQ(core::quoted_text(std::string("t\tn\nr\r\x01\x7f", 8)),
            "\"t\\tn\\nr\\r\\u{1}\\u{7f}\"");
}

TEST(SftpListingEntry, PermissionTexts) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"755", 0755},
      {"0755", 0755},
      {"+755", 0755},
      {"  755 \t", 0755},
      {"100755", 0100755},  // the caller keeps the low 12 bits
      {"37777777777", 037777777777},
      {"rwxr-xr-x", {}},
      {"8", {}},
      {"-755", {}},
      {"", {}},
      {"   ", {}},
      {"+", {}},
      {"-", {}},
      {"+-7", {}},
      {"47777777777", {}},  // does not fit in 32 bits
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_mode_text(text), value) << text;
}

TEST(SftpTransferText, AsciiDecision) {
  auto options = core::options_store_new();
  core::options_set_string(*options, core::OptionId::AutoAsciiFiles, "txt|HTM|c|");
  core::options_set_string(*options, core::OptionId::AutoAsciiNoExtension, "1");
  core::options_set_string(*options, core::OptionId::AutoAsciiDotfiles, "0");
  core::options_set_string(*options, core::OptionId::AsciiBinaryMode, "0");
  using T = TransferType;
  struct Case {
    TransferType type;
    std::string name;
    bool ascii;
  };
  const std::vector<Case> cases = {
      {T::Ascii, "a.bin", true},          {T::Binary, "a.txt", false},
      {T::Auto, "a.TXT", true},           {T::Auto, "dir/page.htm", true},
      {T::Auto, "a.bin", false},          {T::Auto, "README", true},
      {T::Auto, ".profile", false},       {T::Auto, "x.", true},
      {T::Auto, "dir.d\\name", true},     {T::Auto, ".config.c", true},
      {T::Auto, "archive.tar.gz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer_is_ascii(*options, c.type, c.name), c.ascii)
        << static_cast<int>(c.type) << " " << c.name;
  }
  core::options_set_string(*options, core::OptionId::AsciiBinaryMode, "1");
  EXPECT_TRUE(transfer_is_ascii(*options, T::Auto, "a.bin"));
  core::options_set_string(*options, core::OptionId::AsciiBinaryMode, "2");
  EXPECT_FALSE(transfer_is_ascii(*options, T::Auto, "a.txt"));
}

TEST(SftpTransferText, SecondsText) {
  EXPECT_EQ(seconds_text(0), "0 seconds");
  EXPECT_EQ(seconds_text(1), "1 second");
  EXPECT_EQ(seconds_text(2), "2 seconds");
  EXPECT_EQ(seconds_text(-3), "0 seconds");
}

}  // namespace
}  // namespace quillon::engine::sftp
