// Names whose bytes are not valid UTF-8: kept inside the text, given back exactly, shown with
// U+FFFD.
#include "core/kept_bytes.hpp"

#include <gtest/gtest.h>

#include "core/unicode.hpp"

namespace quillon::core {
namespace {

TEST(KeptBytes, EveryNameComesBackAsItsBytes) {
  struct Case {
    std::string_view bytes;
    std::string_view text;   // valid UTF-8 in every case
    std::string_view shown;  // what the window shows
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"gr\u00fc\u00dfe.txt", "gr\u00fc\u00dfe.txt", "gr\u00fc\u00dfe.txt"},
      // Latin-1 "café": the E9 byte is kept as U+F7E9.
      {"caf\xE9.txt", "caf\xEF\x9F\xA9.txt", "caf\xEF\xBF\xBD.txt"},
      // A cut sequence and a stray continuation: each byte on its own.
      {"a\xE2\x82", "a\xEF\x9F\xA2\xEF\x9E\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80", "\xEF\x9E\x80", "\xEF\xBF\xBD"},
      // A name that really holds U+F7E9 keeps its three bytes, so it too comes back exactly.
      {"x\xEF\x9F\xA9", "x\xEF\x9F\xAF\xEF\x9E\x9F\xEF\x9E\xA9",
       "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const std::string text = utf8_keeping_bytes(c.bytes);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(kept_bytes_restore(text), c.bytes);
    EXPECT_EQ(holds_kept_bytes(text), c.text != c.bytes);
    EXPECT_EQ(kept_bytes_display(text), c.shown);
  }
}

}  // namespace
}  // namespace quillon::core
