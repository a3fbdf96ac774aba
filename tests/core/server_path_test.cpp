/*
 * Exercises remote paths in the syntaxes of many server systems, from text to a structured path
 * and back. A path holds a style, an optional prefix such as a drive, a list of segments and an
 * empty flag. The tests parse text into that form, then change, extend, compare and print it,
 * mostly through tables with one row per rule. Two written forms matter: the display text a user
 * sees, and the length-prefixed safe string, which keeps details the display can lose. Random
 * input with fixed seeds checks that whatever is accepted survives being written and read again.
 */
#include "core/server_path.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quillon::core {
namespace {

using Segs = std::vector<std::string>;
using T = ServerType;

// Expected values are assembled field by field, without the parser under test. The flag has to be
// cleared because a default ServerPath counts as empty, which is different from a root path with
// no segments. For the prefix, {} means absent while "" means present but empty.
ServerPath make(T type, std::optional<std::string> prefix, Segs segments) {
  ServerPath p;
  p.server_type = type;
  p.prefix = std::move(prefix);
  p.segments = std::move(segments);
  p.empty = false;
  return p;
}

// A parse failure is recorded without ending the test, and value_or keeps the empty optional from
// being dereferenced, so the caller goes on with an empty path.
ServerPath parse(std::string_view text, T type) {
  auto p = server_path_parse(text, type);
  EXPECT_TRUE(p) << text;
  return p.value_or(ServerPath{});
}

// A random text of up to max_length - 1 bytes drawn from the literal (its NUL bytes included).
template <std::size_t N>
std::string random_text(std::mt19937& rng, const char (&alphabet)[N], unsigned max_length) {
  std::string text;
  // The modulus N - 1 leaves out the terminator the compiler appends, so a NUL is drawn only if
  // the literal spells one out. With max_length 12 the length runs from 0 to 11.
  for (unsigned n = rng() % max_length; n > 0; --n) text += alphabet[rng() % (N - 1)];
  return text;
}

// Used in failure messages. It goes through the safe string rather than the display text, so that
// an absent and an empty VMS prefix look different when a test fails.
std::string describe(const std::optional<ServerPath>& p) {
  if (!p) return "<none>";
  return server_path_to_safe_string(*p) + (p->empty ? " (empty)" : "");
}

// Numbers outside the known range, such as 11 and -1, map to Detect instead of being rejected.
// Stored paths rely on this too: the safe string "42 0 " reads as a Detect path.
TEST(ServerType, NumbersNamesAndSeparators) {
  EXPECT_EQ(server_type_from_number(3), T::Dos);
  EXPECT_EQ(server_type_from_number(10), T::DosForwardSlash);
  EXPECT_EQ(server_type_from_number(11), T::Detect);
  EXPECT_EQ(server_type_from_number(-1), T::Detect);
  EXPECT_EQ(server_type_display_name(T::Detect), "Detect automatically");
  EXPECT_EQ(server_type_display_name(T::Mvs), "MVS, OS/390, z/OS");
  EXPECT_EQ(server_type_display_name(T::DosForwardSlash), "DOS (forward-slash separators)");
  EXPECT_EQ(server_type_separators(T::Dos), "\\/");
  EXPECT_EQ(server_type_preferred_separator(T::DosForwardSlash), '/');
  EXPECT_EQ(server_type_preferred_separator(T::Vms), '.');
}

// Parsing in every style: the result and its display text.
TEST(ServerPathParse, EveryStyle) {
  const struct {
    const char* text;
    T style;
    ServerPath want;
    const char* display;
  } cases[] = {
      // Detect picks the style from the text.
      {"/home/me", T::Detect, make(T::Unix, {}, {"home", "me"}), "/home/me"},
      {"C:\\Windows\\System32", T::Detect, make(T::Dos, "C:", {"Windows", "System32"}),
       "C:\\Windows\\System32"},
      {"c:/data", T::Detect, make(T::Dos, "c:", {"data"}), "c:\\data"},
      {"DISK$USER:[JOHN.MAIL]", T::Detect, make(T::Vms, "DISK$USER:", {"JOHN", "MAIL"}),
       "DISK$USER:[JOHN.MAIL]"},
      {"[JOHN]", T::Detect, make(T::Vms, "", {"JOHN"}), "[JOHN]"},
      {"'SYS1.PARMLIB'", T::Detect, make(T::Mvs, {}, {"SYS1", "PARMLIB"}), "'SYS1.PARMLIB.'"},
      {"\\SYS.$DATA.SUBVOL", T::Detect, make(T::HpNonStop, {}, {"SYS", "$DATA", "SUBVOL"}),
       "\\SYS.$DATA.SUBVOL"},
      {"  /x  ", T::Detect, make(T::Unix, {}, {"x"}), "/x"},
      // Unix-like styles.
      {"/a/./b/../c//", T::Unix, make(T::Unix, {}, {"a", "c"}), "/a/c"},
      {"/..", T::Unix, make(T::Unix, {}, {}), "/"},
      {"/", T::Cygwin, make(T::Cygwin, {}, {}), "/"},
      {"/a\\b", T::Unix, make(T::Unix, {}, {"a\\b"}), "/a\\b"},
      {"\\share\\docs", T::DosVirtual, make(T::DosVirtual, {}, {"share", "docs"}), "\\share\\docs"},
      {"/share/docs", T::DosVirtual, make(T::DosVirtual, {}, {"share", "docs"}), "\\share\\docs"},
      // DOS and VxWorks with their devices.
      {"C:\\", T::Dos, make(T::Dos, "C:", {}), "C:\\"},
      {"C:", T::Dos, make(T::Dos, "C:", {}), "C:\\"},
      {"\\Data", T::Dos, make(T::Dos, {}, {"Data"}), "\\Data"},
      {"dev-1_a:/x", T::Dos, make(T::Dos, "dev-1_a:", {"x"}), "dev-1_a:\\x"},
      {"C:\\Data\\2024", T::DosForwardSlash, make(T::DosForwardSlash, "C:", {"Data", "2024"}),
       "C:/Data/2024"},
      {"host:/ata0/logs", T::VxWorks, make(T::VxWorks, "host:", {"ata0", "logs"}),
       "host:/ata0/logs"},
      // VMS.
      {"DISK:[A.-.B]", T::Vms, make(T::Vms, "DISK:", {"B"}), "DISK:[B]"},
      {"DISK$USER:[000000]", T::Vms, make(T::Vms, "DISK$USER:", {}), "DISK$USER:[000000]"},
      {"DISK:[000000.A]", T::Vms, make(T::Vms, "DISK:", {"A"}), "DISK:[A]"},
      {"[..A]", T::Vms, make(T::Vms, "", {"A"}), "[A]"},
      // MVS and z/VM: quoted or not, always absolute.
      {"'A.B.C'", T::Mvs, make(T::Mvs, {}, {"A", "B", "C"}), "'A.B.C.'"},
      {"A.B.C", T::Mvs, make(T::Mvs, {}, {"A", "B", "C"}), "'A.B.C.'"},
      {"''", T::Mvs, make(T::Mvs, {}, {}), "''"},
      {"USER.DISK", T::Zvm, make(T::Zvm, {}, {"USER", "DISK"}), "'USER.DISK.'"},
      // HP NonStop.
      {"\\\\SYS.$DATA..SUB", T::HpNonStop, make(T::HpNonStop, {}, {"SYS", "$DATA", "SUB"}),
       "\\SYS.$DATA.SUB"},
      {"\\", T::HpNonStop, make(T::HpNonStop, {}, {}), "\\"},
  };
  for (const auto& c : cases) {
    const auto got = server_path_parse(c.text, c.style);
    ASSERT_TRUE(got) << c.text;
    // Equality covers the style as well, so the Detect rows also prove that the result carries the
    // concrete style that was found.
    EXPECT_EQ(*got, c.want) << c.text << " gave " << describe(got);
    EXPECT_EQ(server_path_display(*got), c.display) << c.text;
    // The display text reads back as the same path.
    EXPECT_EQ(server_path_parse(server_path_display(*got), got->server_type), got) << c.text;
  }
}

// In DOS a device needs a name without blanks and a separator after the colon, so "C:dir", ":\x"
// and "a b:\x" all fail. A VMS folder must end at its bracket, so a file name after it is refused,
// and a disk name before the bracket needs its colon.
TEST(ServerPathParse, RefusesWhatIsNotAnAbsolutePathOfTheStyle) {
  const struct {
    std::string text;
    T style;
  } cases[] = {
      {"relative/dir", T::Detect},
      {"", T::Detect},
      {"   \t", T::Unix},
      {"home", T::Unix},
      {"\\share\\docs", T::Detect},  // backslash-led, not NonStop: read as Unix, refused
      {"\\no-dots", T::Detect},
      {"\\SYS.DATA", T::Detect},  // no "$" volume: not taken for NonStop
      {"C:dir", T::Dos},
      {":\\x", T::Dos},
      {"a b:\\x", T::Dos},
      {"dir", T::Dos},
      {"/ata0", T::VxWorks},
      {"host:ata0", T::VxWorks},
      {"DISK:[A]FILE.TXT", T::Vms},
      {"X[A]", T::Vms},
      {"DISK:A.B", T::Vms},
      {"DISK:]A[", T::Vms},
      {"A/B", T::Mvs},
      {"'A\\B'", T::Zvm},
      {std::string("\0", 1), T::Unix},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_path_parse(c.text, c.style), std::nullopt)
        << c.text << " in style " << static_cast<int>(c.style);
  }
}

TEST(ServerPathParse, SurvivesArbitraryBytesInEveryStyle) {
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random_text(rng, "/\\:[]'.-$~ aZ09\xC3\xA9\xFF\0", 12);
    for (int style = 0; style < kServerTypeCount; ++style) {
      const auto p = server_path_parse(text, static_cast<T>(style));
      // Most random texts are no path at all, and refusing them is a correct outcome. Only
      // accepted ones have to meet the conditions below.
      if (!p) continue;
      EXPECT_FALSE(p->empty);
      for (const auto& s : p->segments) {
        EXPECT_FALSE(s.empty()) << text;
        // The separators come from the style of the result, because for Detect the requested style
        // isn't the one that split the text. A separator left inside a segment would split it
        // differently when the displayed path is read again.
        EXPECT_EQ(s.find_first_of(server_type_separators(p->server_type)), std::string::npos)
            << text;
      }
      // Whatever parsed survives the safe string form unchanged, the empty VMS prefix too.
      EXPECT_EQ(server_path_from_safe_string(server_path_to_safe_string(*p)), *p) << text;
    }
  }
}

// Text that parses as absolute in the path's own style replaces the whole path; other text is
// applied segment by segment. "A/B" is no valid MVS path, so it is appended, and stays one segment
// because MVS doesn't split at a slash. In Unix a backslash splits relative text, so "a\b" adds
// two folders, although "/a\b" parses as one segment. Blank text leaves the path as it was, and
// surplus ".." steps stop at the root.
TEST(ServerPathChange, AbsoluteRelativeAndParent) {
  const ServerPath home = parse("/home/me", T::Unix);
  const ServerPath vms = parse("DISK:[A.B]", T::Vms);
  const ServerPath mvs = parse("'SYS1.PARMLIB'", T::Mvs);
  const ServerPath nonstop = parse("\\SYS.VOL", T::HpNonStop);
  const ServerPath dos = parse("C:\\Data", T::Dos);
  const struct {
    // The rows refer to the paths declared above and hold no copies, so those paths have to be
    // declared first and stay unchanged while the table is used.
    const ServerPath& from;
    const char* text;
    const char* display;
  } cases[] = {
      {home, "..", "/home"},
      {home, "docs", "/home/me/docs"},
      {home, "a\\b", "/home/me/a/b"},
      {home, "../x", "/home/x"},
      {home, "./a/../b/", "/home/me/b"},
      {home, "../../../..", "/"},
      {home, "/etc", "/etc"},
      {home, "", "/home/me"},
      {home, "  \t ", "/home/me"},
      {home, " docs ", "/home/me/docs"},
      {vms, "-", "DISK:[A]"},
      {vms, "C.D", "DISK:[A.B.C.D]"},
      {vms, "[X]", "[X]"},
      {vms, "..", "DISK:[A]"},
      {mvs, "X", "'X.'"},  // every MVS text that parses is absolute
      {mvs, "A/B", "'SYS1.PARMLIB.A/B.'"},
      {nonstop, "X", "\\X"},
      {dos, "sub/dir", "C:\\Data\\sub\\dir"},
      {dos, "D:\\", "D:\\"},
      {dos, "\\Other", "\\Other"},
  };
  for (const auto& c : cases) {
    const auto got = server_path_change(c.from, c.text);
    ASSERT_TRUE(got) << server_path_display(c.from) << " + " << c.text;
    EXPECT_EQ(server_path_display(*got), c.display)
        << server_path_display(c.from) << " + " << c.text;
    EXPECT_FALSE(got->empty);
  }
  // From the root, ".." stays at the root.
  EXPECT_EQ(server_path_change(parse("/", T::Unix), ".."), parse("/", T::Unix));
  // The absolute text replaces the prefix too.
  EXPECT_EQ(server_path_change(vms, "[X]")->prefix, std::optional<std::string>(""));
}

// An empty path offers nothing to append to, so relative and blank text give no result. Going up
// is the exception: it succeeds and yields a path that is still empty, so a caller has to look at
// the flag and not just at whether a value came back.
TEST(ServerPathChange, FromTheEmptyPath) {
  ServerPath nothing;
  nothing.server_type = T::Unix;
  EXPECT_EQ(server_path_change(nothing, "docs"), std::nullopt);
  EXPECT_EQ(server_path_change(nothing, ""), std::nullopt);
  const auto up = server_path_change(nothing, "..");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->empty);
  EXPECT_EQ(server_path_change(nothing, "/etc"), parse("/etc", T::Unix));
  // A Detect path takes the style of an absolute text.
  ServerPath detect;
  EXPECT_EQ(server_path_change(detect, "C:\\x")->server_type, T::Dos);
}

// Adding a segment takes the name literally, unlike changing folder: ".." and " b " are stored as
// they are. Only an empty name or one containing a separator of the style is refused, so "a/b"
// fails in Unix and DOS but is a fine MVS name.
TEST(ServerPathSegments, AddChildParent) {
  const struct {
    const char* path;
    T style;
    const char* name;
    bool accepted;
  } cases[] = {
      {"/a", T::Unix, "b", true},      {"/a", T::Unix, "", false},
      {"/a", T::Unix, "a/b", false},   {"/a", T::Unix, "a\\b", true},
      {"/a", T::Unix, "..", true},     {"/a", T::Unix, " b ", true},
      {"C:\\", T::Dos, "a\\b", false}, {"C:\\", T::Dos, "a/b", false},
      {"C:\\", T::Dos, "a.b", true},   {"[A]", T::Vms, "a.b", false},
      {"'A'", T::Mvs, "a.b", false},   {"'A'", T::Mvs, "a/b", true},
  };
  for (const auto& c : cases) {
    ServerPath p = parse(c.path, c.style);
    // server_path_add_segment edits its argument in place, so the copy is needed to check that a
    // refusal leaves the path untouched and that server_path_parent undoes an accepted name.
    const ServerPath before = p;
    EXPECT_EQ(server_path_add_segment(p, c.name), c.accepted) << c.path << " + " << c.name;
    if (c.accepted) {
      ASSERT_EQ(p.segments.size(), before.segments.size() + 1);
      EXPECT_EQ(p.segments.back(), c.name);
      EXPECT_EQ(server_path_child(before, c.name), p);
      EXPECT_EQ(server_path_parent(p), before);
    } else {
      EXPECT_EQ(p, before);
      EXPECT_EQ(server_path_child(before, c.name), std::nullopt);
    }
  }
  ServerPath nothing;
  EXPECT_FALSE(server_path_add_segment(nothing, "x"));
  EXPECT_EQ(server_path_child(nothing, "x"), std::nullopt);
  EXPECT_EQ(server_path_parent(nothing), std::nullopt);
  // The parent of a root is no value, whereas server_path_change with ".." stays at the root. A
  // loop that climbs with server_path_parent therefore comes to an end.
  EXPECT_EQ(server_path_parent(parse("/", T::Unix)), std::nullopt);
  EXPECT_EQ(server_path_parent(parse("C:\\", T::Dos)), std::nullopt);
  EXPECT_EQ(server_path_display(*server_path_parent(parse("C:\\a", T::Dos))), "C:\\");
}

// The last argument says whether a path counts as its own parent. Ancestry compares whole segments
// byte by byte, so "/a" contains "/a/b" but neither "/ab" nor "/A/b". Style and prefix must agree
// as well, and an empty path is related to nothing, even when equality is allowed.
TEST(ServerPathAncestry, ParentOfAndRelativeText) {
  const auto a = parse("/a", T::Unix);
  const auto ab = parse("/a/b", T::Unix);
  const auto abc = parse("/a/b/c", T::Unix);
  EXPECT_TRUE(server_path_is_parent_of(a, ab, false));
  EXPECT_TRUE(server_path_is_parent_of(a, abc, false));
  EXPECT_FALSE(server_path_is_parent_of(ab, a, true));
  EXPECT_FALSE(server_path_is_parent_of(a, a, false));
  EXPECT_TRUE(server_path_is_parent_of(a, a, true));
  EXPECT_FALSE(server_path_is_parent_of(a, parse("/ab", T::Unix), false));
  EXPECT_FALSE(server_path_is_parent_of(a, parse("/A/b", T::Unix), false));
  EXPECT_FALSE(server_path_is_parent_of(parse("/", T::Unix), parse("\\a", T::Dos), true));
  EXPECT_FALSE(server_path_is_parent_of(parse("C:\\", T::Dos), parse("D:\\a", T::Dos), true));
  EXPECT_FALSE(server_path_is_parent_of(ServerPath{}, a, true));
  EXPECT_FALSE(server_path_is_parent_of(a, ServerPath{}, true));
  // An absent and an empty VMS prefix differ.
  EXPECT_FALSE(
      server_path_is_parent_of(*server_path_from_safe_string("2 0 "), parse("[A]", T::Vms), true));

  // The relative text is the segments left after the base, joined with the separator of the style:
  // [A.B.C] under [A] gives "B.C". Equal paths give an empty text, which is a success, while a
  // path that isn't below the base gives no value.
  EXPECT_EQ(server_path_relative_text(abc, a), "b/c");
  EXPECT_EQ(server_path_relative_text(a, a), "");
  EXPECT_EQ(server_path_relative_text(a, abc), std::nullopt);
  EXPECT_EQ(server_path_relative_text(parse("C:\\a\\b\\c", T::Dos), parse("C:\\a", T::Dos)),
            "b\\c");
  EXPECT_EQ(server_path_relative_text(parse("[A.B.C]", T::Vms), parse("[A]", T::Vms)), "B.C");
}

// The file name isn't simply attached with a separator. In VMS it follows the closing bracket, and
// in MVS it goes inside the quotes, so 'SYS1.PARMLIB.' with MEMBER becomes 'SYS1.PARMLIB.MEMBER'.
// A root that already ends in its separator doesn't get a second one.
TEST(ServerPathFormat, FileInFolder) {
  const struct {
    const char* folder;
    T style;
    const char* name;
    const char* full;
  } cases[] = {
      {"/home/me", T::Unix, "a.txt", "/home/me/a.txt"},
      {"/", T::Unix, "a.txt", "/a.txt"},
      {"C:\\", T::Dos, "a.txt", "C:\\a.txt"},
      {"C:\\x", T::Dos, "a.txt", "C:\\x\\a.txt"},
      {"C:/x", T::DosForwardSlash, "a.txt", "C:/x/a.txt"},
      {"host:/ata0", T::VxWorks, "f", "host:/ata0/f"},
      {"DISK$USER:[JOHN]", T::Vms, "MAIL.TXT;3", "DISK$USER:[JOHN]MAIL.TXT;3"},
      {"DISK$USER:[000000]", T::Vms, "A.TXT", "DISK$USER:[000000]A.TXT"},
      {"'SYS1.PARMLIB'", T::Mvs, "MEMBER", "'SYS1.PARMLIB.MEMBER'"},
      {"''", T::Mvs, "DATA.SET", "'DATA.SET'"},
      {"\\SYS.VOL", T::HpNonStop, "F", "\\SYS.VOL.F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_path_format_file(parse(c.folder, c.style), c.name), c.full) << c.folder;
  }
  EXPECT_EQ(server_path_display(ServerPath{}), "");
  ServerPath nothing;
  nothing.server_type = T::Unix;
  // An empty path displays as nothing, yet formatting a file in it still gives a rooted name when
  // the style is Unix.
  EXPECT_EQ(server_path_format_file(nothing, "a"), "/a");
}

// Only a final semicolon followed by digits alone counts as a version, and just one is removed:
// "A;1;2" becomes "A;1". A bare semicolon or a letter after it leaves the name whole.
TEST(ServerPathFormat, StripVmsVersion) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"README.TXT;12", "README.TXT"},
      {"A;1;2", "A;1"},
      {"A;B", "A;B"},
      {"NAME;", "NAME;"},
      {"NAME", "NAME"},
      {";7", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_vms_version(c.in), c.out) << c.in;
}

// The form is the style number, the prefix length and prefix, then a length and text for each
// segment, with a space after each item. "3 2 C: 13 Program Files " is style 3, a prefix of 2
// bytes and a segment of 13, so blanks in names need no escaping. Lengths count bytes, not
// characters: the name with two accented letters and a t is 5 long.
TEST(ServerPathSafeString, WritesAndReadsBack) {
  const struct {
    ServerPath path;
    const char* text;
  } cases[] = {
      {make(T::Unix, {}, {"home", "me"}), "1 0 4 home 2 me "},
      {make(T::Dos, "C:", {"Program Files"}), "3 2 C: 13 Program Files "},
      {make(T::Unix, {}, {}), "1 0 "},
      {make(T::Vms, "DISK$USER:", {"A"}), "2 10 DISK$USER: 1 A "},
      {make(T::Unix, {}, {" lead", "trail ", "\xC3\xA9t\xC3\xA9"}),
       "1 0 5  lead 6 trail  5 \xC3\xA9t\xC3\xA9 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_path_to_safe_string(c.path), c.text);
    EXPECT_EQ(server_path_from_safe_string(c.text), c.path) << c.text;
  }
  EXPECT_EQ(server_path_to_safe_string(ServerPath{}), "");
  // An empty VMS prefix is written as length 0, its space, no bytes and the closing space. The
  // doubled blank is all that sets it apart from an absent prefix, written "2 0 1 A ".
  EXPECT_EQ(server_path_to_safe_string(make(T::Vms, "", {"A"})), "2 0  1 A ");
}

// Extra blanks between fields, a plus sign and a missing last space are accepted, but a wrong
// length isn't repaired. "1 0 9 x " asks for more bytes than remain, and a length that ends inside
// a UTF-8 character is refused. An overflowing number also gives no result. Since blanks carry
// meaning after a VMS zero, trimming this text before reading it would change the path.
TEST(ServerPathSafeString, ReadsLenientlyAndRefusesMalformedText) {
  const struct {
    std::string text;
    std::optional<ServerPath> want;
  } cases[] = {
      {"1 0 4 home 2 me ", make(T::Unix, {}, {"home", "me"})},
      {"1 0 4 home 2 me", make(T::Unix, {}, {"home", "me"})},  // final space missing
      {"1 0 6 my dir ", make(T::Unix, {}, {"my dir"})},
      {"3 2 C: 4 Data ", make(T::Dos, "C:", {"Data"})},
      {"42 0 ", make(T::Detect, {}, {})},
      {"-3 0 ", make(T::Detect, {}, {})},
      {"+1 +0 ", make(T::Unix, {}, {})},
      {"1 0   2 ab  ", make(T::Unix, {}, {"ab"})},
      {"2 0  1 A ",
       make(T::Vms, "", {"A"})},  // the empty VMS prefix: "0", its space, nothing, space
      {"2 0 1 A ", make(T::Vms, {}, {"A"})},  // a VMS path without prefix
      {"2 0  ", make(T::Vms, "", {})},
      {"2 0 ", make(T::Vms, {}, {})},
      {"1 0  1 A ", make(T::Unix, {}, {"A"})},  // only VMS has an empty prefix
      {"", std::nullopt},
      {"1", std::nullopt},
      {"1 ", std::nullopt},
      {"x 0 ", std::nullopt},
      {"1x 0 ", std::nullopt},
      {" 1 0 ", std::nullopt},
      {"+-1 0 ", std::nullopt},
      {"99999999999 0 ", std::nullopt},
      {"1 0 9 x ", std::nullopt},
      {"1 0 4 home x ", std::nullopt},
      {"1 0 -1 x ", std::nullopt},
      {"1 0 + x ", std::nullopt},
      {"1 0 99999999999999999999 x ", std::nullopt},
      {"1 0 1 \xC3\xA9 ", std::nullopt},  // the cut falls inside é
      {"1 5 ab ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_path_from_safe_string(c.text), c.want)
        << "'" << c.text << "' gave " << describe(server_path_from_safe_string(c.text));
  }
}

// The length says exactly how many bytes after the separating space belong to the field. In "4
// home 2 me " those are "home", and the rest starts at the next number because blanks before it
// are skipped. "3 ab" fails as only two bytes are there, while "3 abc" may end without a closing
// space.
TEST(ServerPathSafeString, LengthPrefixedField) {
  const struct {
    const char* text;
    const char* field;
    const char* rest;
  } cases[] = {
      {"4 home 2 me ", "home", "2 me "},
      {"0 ", "", ""},
      {"\t2 ab \t x", "ab", "x"},  // the number is trimmed, so is the start of the rest
      {"3 abc", "abc", ""},
      {"+2 ab", "ab", ""},
  };
  for (const auto& c : cases) {
    const auto f = parse_length_prefixed_field(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->field, c.field) << c.text;
    EXPECT_EQ(f->rest, c.rest) << c.text;
  }
  for (const char* bad : {"", " 0 ", "4", "-", "+", "+ ab", "-1 a", "3 ab", "a b"}) {
    EXPECT_EQ(parse_length_prefixed_field(bad), std::nullopt) << bad;
  }
}

TEST(ServerPathSafeString, SurvivesArbitraryBytes) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    // The alphabet leans on digits, blanks and signs so that a fair share of texts resembles the
    // format, with stray bytes added to break UTF-8 inside fields.
    const std::string text = random_text(rng, "0123456789 +-x\xC3\xA9\xFF\t", 16);
    const auto p = server_path_from_safe_string(text);
    if (p) {
      EXPECT_FALSE(p->empty);
      EXPECT_FALSE(p->prefix && p->prefix->empty());
      // Paths are compared here, not texts, because reading is lenient and writing isn't: "+1 +0 "
      // is accepted but comes back as "1 0 ".
      EXPECT_EQ(server_path_from_safe_string(server_path_to_safe_string(*p)), p) << text;
    }
  }
}

// Here an empty folder is treated as the Unix root, so "docs" gives "/docs" and blank text gives
// "/". server_path_change refuses both from an empty path.
TEST(ServerPathResolve, InFolderThatMayBeEmpty) {
  EXPECT_EQ(server_path_resolve_in_folder(ServerPath{}, "docs"), parse("/docs", T::Unix));
  EXPECT_EQ(server_path_resolve_in_folder(ServerPath{}, ""), parse("/", T::Unix));
  EXPECT_EQ(server_path_resolve_in_folder(parse("/a", T::Unix), "b/c"), parse("/a/b/c", T::Unix));
}

TEST(ServerPathEq, ByteExact) {
  // An empty and an absent VMS prefix differ; the stored form keeps them apart.
  const auto bracket = parse("[A]", T::Vms);
  EXPECT_FALSE(server_path_eq(bracket, make(T::Vms, {}, {"A"})));
  EXPECT_TRUE(
      server_path_eq(bracket, *server_path_from_safe_string(server_path_to_safe_string(bracket))));
  EXPECT_FALSE(server_path_eq(parse("/A", T::Unix), parse("/a", T::Unix)));
  EXPECT_FALSE(server_path_eq(parse("/a", T::Unix), parse("/a", T::Cygwin)));
  // The trailing separator is gone after parsing, so both texts give the same path, and a clone
  // compares equal to its source.
  EXPECT_TRUE(server_path_eq(parse("/a/", T::Unix), server_path_clone(parse("/a", T::Unix))));
  ServerPath e1;
  ServerPath e2;
  // The flag stays set here while segments are filled in, which shows that equality looks at the
  // segments even when both paths count as empty.
  e2.segments = {"x"};
  EXPECT_TRUE(server_path_eq(e1, e1));
  EXPECT_FALSE(server_path_eq(e1, e2));
  EXPECT_FALSE(server_path_eq(e1, parse("/", T::Detect)));
}

}  // namespace
}  // namespace quillon::core
