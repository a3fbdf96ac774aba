// Character sets of the FTP control connection: decoding server bytes, encoding commands, and
// the labels a site may name.
#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "engine/ftp/charset.hpp"

namespace quillon::engine::ftp {
namespace {

// An unknown label records a failure and UTF-8 stands in, so the caller still gets a usable
// charset and the test runs on. A fatal ASSERT can't be used here, because gtest allows it only in
// functions that return void.
FtpCharset named(std::string_view label) {
  auto charset = ftp_charset_from_label(label);
  EXPECT_TRUE(charset) << label;
  return charset.value_or(FtpCharset::utf8());
}

TEST(FtpCharsetLabels, LabelsNameTheirEncodings) {
  struct {
    const char* label;
    // The expected name is compared exactly, letter case included, although labels themselves
    // match in either case.
    const char* encoding;
  } cases[] = {
      {"utf-8", "UTF-8"},
      {" \tLatin1\n", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"sjis", "Shift_JIS"},
      {"MS932", "Shift_JIS"},
      {"koi8-ru", "KOI8-U"},
      {"GB2312", "GBK"},
      {"iso-2022-kr", "replacement"},
      {"utf-16", "UTF-16LE"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"iso-8859-8-i", "ISO-8859-8-I"},
  };
  for (const auto& c : cases) {
    auto charset = ftp_charset_from_label(c.label);
    ASSERT_TRUE(charset) << c.label;
    EXPECT_EQ(charset->kind, FtpCharset::Kind::Named);
    EXPECT_EQ(charset->encoding, c.encoding) << c.label;
  }
  // Space around a label is dropped, as in " \tLatin1\n" above, but space inside one is not, so
  // "utf 8" finds nothing. Neither does a known label with a letter added.
  for (const char* bad : {"", "bogus", "utf 8", "latin-1x", "\xc3\xa9"}) {
    EXPECT_FALSE(ftp_charset_from_label(bad)) << bad;
  }
}

TEST(FtpCharsetDecode, Latin1AndUtf8) {
  EXPECT_EQ(ftp_decode_text(FtpCharset::latin1(), std::string_view("caf\xe9")), "caf\xc3\xa9");
  // FtpCharset::latin1() maps each byte here to the code point of the same number, so 0x80 becomes
  // U+0080. The label "latin1" names windows-1252 instead, where 0x80 is the euro sign.
  EXPECT_EQ(ftp_decode_text(FtpCharset::latin1(), std::string_view("\x80\xff")),
            "\xc2\x80\xc3\xbf");
  // The literal is split because "\xffb" would be read as a single escape. The one bad byte
  // becomes U+FFFD and the letter after it survives.
  EXPECT_EQ(ftp_decode_text(FtpCharset::utf8(), std::string_view("a\xff"
                                                                 "b")),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(ftp_decode_text(FtpCharset::utf8(), std::string_view("caf\xc3\xa9")), "caf\xc3\xa9");
}

// The local character set (UTF-8 here): UTF-8 names as they are; bytes it cannot read are
// kept, so the command that names the file sends the server's own bytes again.
TEST(FtpCharsetDecode, LocalCharsetKeepsUnreadableBytes) {
  for (const std::string_view bytes :
       {std::string_view("gr\u00fc\u00dfe.txt"), std::string_view("caf\xe9.txt"),
        std::string_view("\xff\xfe"), std::string_view("ok")}) {
    const std::string text = ftp_decode_text(FtpCharset::local(), bytes);
    EXPECT_TRUE(core::is_valid_utf8(text)) << text;
    // The decoded name is encoded inside a longer command, so the kept bytes must be restored
    // wherever they stand in the text, with the ASCII in front unchanged.
    EXPECT_EQ(ftp_encode_text(FtpCharset::local(), "RETR " + text), "RETR " + std::string(bytes));
  }
  // The round trip above would also pass if readable names were altered and restored; this pins
  // that they are not altered at all.
  EXPECT_EQ(ftp_decode_text(FtpCharset::local(), std::string_view("gr\u00fc\u00dfe")),
            "gr\u00fc\u00dfe");
}

TEST(FtpCharsetDecode, NamedEncodings) {
  struct {
    const char* label;
    // A plain literal converts to a string_view that ends at its first zero byte, so the two
    // UTF-16 cases pass their length of 4 explicitly.
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"windows-1252", "\x80 \x81 \xe9", "\xe2\x82\xac \xc2\x81 \xc3\xa9"},
      {"shift_jis", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"koi8-r", "\xc1", "\xd0\xb0"},
      {"iso-8859-2", "\xb1", "\xc4\x85"},
      // A byte-order mark overrides the encoding and is dropped.
      {"windows-1252", "\xef\xbb\xbf\xc3\xa9", "\xc3\xa9"},
      {"windows-1252",
       std::string_view("\xff\xfe"
                        "A\0",
                        4),
       "A"},
      {"shift_jis", std::string_view("\xfe\xff\0A", 4), "A"},
      // Malformed input becomes U+FFFD and decoding goes on.
      {"shift_jis", "a\x81", "a\xef\xbf\xbd"},
      {"replacement", "abc", "\xef\xbf\xbd"},
      {"replacement", "", ""},
      {"x-user-defined", "a\x80", "a\xef\x9e\x80"},
  };
  for (const auto& c : cases) {
    // The "replacement" encoding gives a single U+FFFD for the whole input, however long: three
    // bytes in "abc" make one, and empty input makes none.
    EXPECT_EQ(ftp_decode_text(named(c.label), c.bytes), c.text) << c.label;
  }
}

TEST(FtpCharsetEncode, WhatCannotBeWrittenIsRefused) {
  EXPECT_EQ(ftp_encode_text(FtpCharset::latin1(), "caf\xc3\xa9"), "caf\xe9");
  // Refusal is an empty result for the whole text; no substitute character is written, since that
  // would name a different file.
  EXPECT_FALSE(ftp_encode_text(FtpCharset::latin1(), "\xe2\x82\xac"));  // euro sign
  EXPECT_FALSE(ftp_encode_text(FtpCharset::latin1(), "\xc4\x80"));      // U+0100
  EXPECT_EQ(ftp_encode_text(FtpCharset::utf8(), "\xe2\x82\xac"), "\xe2\x82\xac");

  // U+0081 goes back to byte 0x81, the reverse of the windows-1252 decoding case above.
  EXPECT_EQ(ftp_encode_text(named("windows-1252"), "\xe2\x82\xac\xc2\x81"), "\x80\x81");
  EXPECT_FALSE(ftp_encode_text(named("windows-1252"), "\xc4\x80"));
  EXPECT_EQ(ftp_encode_text(named("shift_jis"), "\xe6\x97\xa5\xe6\x9c\xac"), "\x93\xfa\x96\x7b");
  EXPECT_FALSE(ftp_encode_text(named("koi8-r"), "\xc3\xa9"));
  // A name holding ISO-2022-JP's own escape or shifts would switch the server's reading.
  for (std::string_view name : {"a\x1b$Bb", "a\x0e", "a\x0f"}) {
    EXPECT_FALSE(ftp_encode_text(named("iso-2022-jp"), name)) << name;
  }
  // The UTF-16 and replacement encodings write UTF-8.
  EXPECT_EQ(ftp_encode_text(named("utf-16le"), "\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(ftp_encode_text(named("x-user-defined"), "a\xef\x9e\x80"), "a\x80");
  EXPECT_FALSE(ftp_encode_text(named("x-user-defined"), "\xc3\xa9"));
}

TEST(FtpCharsetEncode, StatefulEncodingEndsInItsInitialState) {
  const auto charset = named("iso-2022-jp");
  auto bytes = ftp_encode_text(charset, "\xe6\x97\xa5 a");
  ASSERT_TRUE(bytes);
  // The first escape switches to two-byte characters and the second returns to ASCII ahead of the
  // space. Without the second, " a" would be read as another two-byte character.
  EXPECT_EQ(*bytes, "\x1b$BF|\x1b(B a");
  EXPECT_EQ(ftp_decode_text(charset, *bytes), "\xe6\x97\xa5 a");
}

}  // namespace
}  // namespace quillon::engine::ftp
