#include "core/utf16.hpp"

#include <gtest/gtest.h>

namespace quillon::core {
namespace {

TEST(Utf16, UpperCasesWithTheFullLanguageNeutralMapping) {
  EXPECT_EQ(utf8_to_upper("user"), "USER");
  EXPECT_EQ(utf8_to_upper("stra\xC3\x9F"
                          "e"),
            "STRASSE");                // ß becomes SS
  EXPECT_EQ(utf8_to_upper("i"), "I");  // no Turkish dotted capital
  EXPECT_EQ(utf8_to_upper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
  EXPECT_EQ(utf8_to_upper("a\xFF"), "A\xEF\xBF\xBD");
}

TEST(Utf16, ConvertsBetweenUtf8AndUtf16LittleEndian) {
  using Bytes = std::vector<std::uint8_t>;
  // "A", "é", U+1F600 as a surrogate pair; an ill-formed byte becomes U+FFFD.
  EXPECT_EQ(utf8_to_utf16le("A\xC3\xA9\xF0\x9F\x98\x80\xFF"),
            (Bytes{0x41, 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0xFD, 0xFF}));
  EXPECT_TRUE(utf8_to_utf16le("").empty());
  EXPECT_EQ(utf16le_to_utf8(Bytes{0x41, 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE}),
            "A\xC3\xA9\xF0\x9F\x98\x80");
  // Unpaired lead and trail surrogates become U+FFFD; a trailing odd byte is not read.
  EXPECT_EQ(utf16le_to_utf8(Bytes{0x3D, 0xD8, 0x41, 0, 0x00, 0xDE, 0x42}),
            "\xEF\xBF\xBD"
            "A\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillon::core
