/*
 * Checks the reading of MLSD lines and the conversion of Unix permissions between mode numbers and
 * text. Parsed entries are flattened to one string by describe, which leaves out absent parts, so
 * a fact that was wrongly kept fails a test just as a missing one does. The permission tests cover
 * each direction alone and then both together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/ftp/mlsd.hpp"
#include "ftp_listing_test_support.hpp"

namespace quillon::engine::ftp {
namespace {

using testing::describe;

std::string mlsd(std::string_view line) {
  const auto entry = parse_mlsd_line(line);
  return entry ? describe(*entry) : std::string("none");
}

TEST(FtpListingMlsd, FactLines) {
  // The first space ends the facts and the rest is the name, inner and trailing spaces included. A
  // bad value costs its fact, not the entry: an impossible date leaves just the name. Repeats
  // differ by fact: the first type stays, but a later bad size clears an earlier good one. Names
  // win over numeric ids in either order, and a valid unix.mode wins over perm. Folder-itself and
  // parent lines are dropped by type, so a file named "." is kept.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"type=file;size=42;unix.mode=644; report.txt",
       "name=report.txt|size=42|perm=-rw-r--r-- (0644)"},
      {"Type=DIR;Size=0; docs", "name=docs|size=0|dir"},
      {"type=dir;sizd=4096;modify=20230115103045;unix.mode=0755;UNIX.owner=root;unix.group=wheel; "
       "bin",
       "name=bin|size=4096|time=2023-01-15 10:30:45/4|dir|owner=root wheel|perm=drwxr-xr-x "
       "(0755)"},
      {"modify=20230115103045.123; precise", "name=precise|time=2023-01-15 10:30:45/4"},
      {"modify=2023011510304; short", "name=short"},
      {"modify=20230230103045; feb30", "name=feb30"},
      {"modify=20230115243045; hour24", "name=hour24"},
      {"modify=20230115106045; minute60", "name=minute60"},
      {"modify=20230115103045.; dot", "name=dot"},
      {"modify=23000101000000; beyond", "name=beyond"},
      {"type=OS.unix=slink:/etc/Hosts; hosts", "name=hosts|link|target=/etc/Hosts"},
      {"type=OS.unix=symlink; x", "name=x|link"},
      {"type=os.unix=slink:; empty-target", "name=empty-target|link"},
      {"type=OS.unix=slink:/a;unix.mode=0777; l", "name=l|link|target=/a|perm=lrwxrwxrwx (0777)"},
      {"type=cdir; .", "none"},
      {"type=PDIR; ..", "none"},
      {"type=file; .", "name=."},
      {"type=dir;type=file; stays", "name=stays|dir"},
      {"size=5;size=x; replaced", "name=replaced"},
      {"size=+7;; plus", "name=plus|size=7"},
      {"size=-7; minus", "name=minus"},
      {"size=18446744073709551616; overflow", "name=overflow"},
      {"unix.uid=0;unix.owner=root; a", "name=a|owner=root"},
      {"unix.owner=root;unix.uid=0; b", "name=b|owner=root"},
      {"unix.owner=root;unix.gid=0; c", "name=c|owner=root 0"},
      {"unix.gid=0;unix.groupname=staff;unix.group=wheel; d", "name=d|owner=staff"},
      {"unix.owner=a;unix.owner=b; e", "name=e|owner=b"},
      {"unix.mode=0644;perm=adfr; f", "name=f|perm=-rw-r--r-- (0644)"},
      {"perm=adfr; g", "name=g|perm=adfr"},
      {"unix.mode=9;perm=el; h", "name=h|perm=el"},
      {"unix.mode=9; i", "name=i"},
      {"unix.mode=+4755; j", "name=j|perm=-rwsr-xr-x (4755)"},
      {"=x;novalue;type=file; k", "name=k"},
      {"type=file;size=1;  two  spaces ", "name= two  spaces |size=1"},
      {"type=file;size=1;\r\n", "none"},
      {"type=file;size=1; \r\n", "none"},
      {"type=file;size=1;", "none"},
      {"type=file;size=1; crlf\r\n", "name=crlf|size=1"},
      {"perm=a b; c", "name=b; c|perm=a"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(mlsd(line), expected) << line;
}

TEST(FtpListingMlsd, FormatUnixPermissions) {
  // A special bit without its execute bit shows as a capital: 04644 gives "rwS", 04755 gives
  // "rws". File type bits in the mode are ignored, as 0100644 shows; the flag alone picks the
  // leading "d".
  const std::vector<std::tuple<std::uint32_t, bool, const char*>> cases = {
      {0644, false, "-rw-r--r--"},  {0755, true, "drwxr-xr-x"},     {04755, false, "-rwsr-xr-x"},
      {01777, true, "drwxrwxrwt"},  {04644, false, "-rwSr--r--"},   {02755, false, "-rwxr-sr-x"},
      {02704, false, "-rwx--Sr--"}, {01776, false, "-rwxrwxrwT"},   {0, false, "----------"},
      {07777, false, "-rwsrwsrwt"}, {0100644, false, "-rw-r--r--"},
  };
  for (const auto& [mode, dir, expected] : cases) {
    EXPECT_EQ(format_unix_permissions(mode, dir), expected) << std::oct << mode;
  }
  EXPECT_EQ(permissions_with_mode("-rw-r--r--", 0644), "-rw-r--r-- (0644)");
  EXPECT_EQ(permissions_with_mode("-rwsrwsrwt", 07777), "-rwsrwsrwt (7777)");
}

TEST(FtpListingMlsd, ModeFromPermissionText) {
  // An octal number in brackets may stand anywhere, and one that is not octal is passed over:
  // "(08)(0755)" gives 0755. Bare numbers need three to five digits. In "-rwlr-Lr-x.@+" both l and
  // L mean a special bit without execute, giving 06645, and the trailing marks are ignored.
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
      {"-rw-r--r-- (0644)", 0644u},
      {"  drwxr-xr-x (755)\t", 0755u},
      {"x (01234) y", 01234u},
      {"(08)(0755)", 0755u},
      {"0755", 0755u},
      {"755", 0755u},
      {"4755", 04755u},
      {"drwxr-sr-x+", 02755u},
      {"rwxrwxrwt", 01777u},
      {"-rwSr-Sr-T", 07644u},
      {"-rwlr-Lr-x.@+", 06645u},
      {"---------", 0u},
      {"d--x--x--xx", std::nullopt},
      {"rwxr-zr-x", std::nullopt},
      {"wrxr-xr-x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"07555", 07555u},
      {"075555", std::nullopt},
      {"75", std::nullopt},
      {"rwxr-xr-é", std::nullopt},
      {"adfr", std::nullopt},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(permission_mode_from_text(text), mode) << text;
}

TEST(FtpListingMlsd, PermissionTextsRoundTrip) {
  // Runs through all twelve permission bits. Higher bits could not survive the trip, because the
  // text does not show them.
  for (std::uint32_t mode = 0; mode <= 07777; ++mode) {
    for (bool dir : {false, true}) {
      const std::string text = format_unix_permissions(mode, dir);
      ASSERT_EQ(permission_mode_from_text(text), mode) << text;
      ASSERT_EQ(permission_mode_from_text(permissions_with_mode(text, mode)), mode) << text;
    }
  }
}

}  // namespace
}  // namespace quillon::engine::ftp
