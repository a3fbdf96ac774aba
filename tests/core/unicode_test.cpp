#include "core/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

namespace quillon::core {
namespace {

TEST(Unicode, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace("  /x \t\n"), "/x");
  // NBSP (U+00A0), ideographic space (U+3000) and NEL (U+0085) are white space.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80/x\xC2\x85"), "/x");
  EXPECT_EQ(trim_unicode_whitespace(" \t "), "");
  // A zero-width space is not white space; ill-formed bytes are kept.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                    "a"),
            "\xE2\x80\x8B"
            "a");
  EXPECT_EQ(trim_unicode_whitespace(" \xFF "), "\xFF");
  // A cut-off sequence, or a stray continuation byte, just before trailing white space stays.
  EXPECT_EQ(trim_unicode_whitespace("x\xE3\x80 \xE3\x80\x80"), "x\xE3\x80");
  EXPECT_EQ(trim_unicode_whitespace("x\x80\xC2\xA0"), "x\x80");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80"), "");
}

TEST(Unicode, LowerCasesWithTheFullLanguageNeutralMapping) {
  EXPECT_EQ(utf8_to_lower("ABC"), "abc");
  EXPECT_EQ(utf8_to_lower("STRASSE"), "strasse");
  EXPECT_EQ(utf8_to_lower("stra\xC3\x9F"
                          "e"),
            "stra\xC3\x9F"
            "e");  // ß stays
  // İ (U+0130) becomes i followed by a combining dot (U+0307), not a Turkish dotless form.
  EXPECT_EQ(utf8_to_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(utf8_to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(utf8_to_lower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(Unicode, NormalisesToFormC) {
  // Expected forms from Python's unicodedata.normalize("NFC", ...).
  const struct {
    std::string_view text;
    std::string_view nfc;
  } cases[] = {
      {"e\xCC\x81", "\xC3\xA9"},                     // e + combining acute: é
      {"\xC3\xA9", "\xC3\xA9"},                      // already composed
      {"\xE2\x84\xAB", "\xC3\x85"},                  // ANGSTROM SIGN, a singleton: Å
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},  // Hangul jamo: 가
      {"q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87"},    // marks put in canonical order
      {"abc", "abc"},
      {"", ""},
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_nfc(c.text), c.nfc) << c.text;
}

TEST(Unicode, ValidatesAndRepairs) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  // Long ASCII runs around a sequence, whole or cut off at the end.
  EXPECT_TRUE(is_valid_utf8("abcdefgh\xC3\xA9ijklmnopq"));
  EXPECT_FALSE(is_valid_utf8("abcdefghijklmnop\xC3"));
  EXPECT_FALSE(is_valid_utf8("abcdefg\xFFhijklmnop"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_EQ(utf8_repair("a\xC3\xA9"), "a\xC3\xA9");
  EXPECT_EQ(utf8_repair("a\x80"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
}

std::string encode(char32_t c) {
  char buffer[4];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
  return std::string(buffer, static_cast<std::size_t>(length));
}

TEST(Unicode, DecodesEveryCodePointAndRefusesMalformedSequences) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string bytes = encode(c) + "x";
    const auto decoded = decode_utf8_at(bytes, 0);
    ASSERT_EQ(decoded.value, c);
    ASSERT_EQ(decoded.length, bytes.size() - 1);
  }
  // Stray continuation, overlong forms, a surrogate, above U+10FFFF, a lead byte that never
  // starts a sequence, a cut sequence, a bad continuation: one byte each.
  for (const std::string_view bad :
       {"\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xF0\x80\x80\x80", "\xED\xA0\x80",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xE2\x82", "\xE2\x28\xA1"}) {
    const auto decoded = decode_utf8_at(bad, 0);
    EXPECT_EQ(decoded.value, kMalformedUtf8) << testing::PrintToString(bad);
    EXPECT_EQ(decoded.length, 1u);
  }
  // Decoding starts where it is asked to.
  EXPECT_EQ(decode_utf8_at("a\xC3\xA9", 1).value, U'\u00E9');
}

TEST(Unicode, CodePointLoweringMatchesTheFullMappingForEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const LoweredCodePoint lowered = lower_code_point(c);
    std::string mine;
    for (int k = 0; k < lowered.count; ++k) mine += encode(lowered.code_points[k]);
    ASSERT_EQ(mine, utf8_to_lower(encode(c))) << std::hex << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace quillon::core
