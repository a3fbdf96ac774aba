/*
 * Checks the percent-encoding of single URL components and a decoder that repairs bad UTF-8
 * instead of failing. Fixed tables pin down each direction, and two tests feed encoder output to
 * the decoder, so a change to the escaped set can show up in both. Neighbouring escapes are judged
 * together once they are bytes, which is why %C3%A9 decodes to one character while %C3 alone
 * becomes U+FFFD.
 */
#include "core/percent.hpp"

#include <gtest/gtest.h>

#include "core/unicode.hpp"

namespace quillon::core {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

// The case that starts with NUL passes an explicit length, because a std::string built from the
// bare literal would end before its first byte.
TEST(PercentEncode, EscapesEverythingOutsideTheUnreservedSet) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"~user.name_1-2", "~user.name_1-2"},
      {"\xC3\xA9", "%C3%A9"},  // é
      {"", ""},
      {"+*%@:?&=#", "%2B%2A%25%40%3A%3F%26%3D%23"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "%E6%97%A5%E6%9C%AC"},  // 日本
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_component(c.in), c.out) << c.in;
}

TEST(PercentEncode, EveryByteRoundTripsThroughDecoding) {
  std::string all;
  for (int b = 0x20; b < 0x7F; ++b) all += static_cast<char>(b);
  all += "\xC3\xA9\xF0\x9F\x98\x80";  // é and an emoji
  const std::string encoded = percent_encode_component(all);
  EXPECT_EQ(encoded.find_first_of("+*/ "), std::string::npos) << encoded;
  // Resuming at i + 1 visits each percent sign, since a literal one is itself written as %25. The
  // assertion ends the test before the digit reads could pass the end.
  for (std::size_t i = encoded.find('%'); i != std::string::npos; i = encoded.find('%', i + 1)) {
    ASSERT_LT(i + 2, encoded.size());
    EXPECT_NE(std::string_view("0123456789ABCDEF").find(encoded[i + 1]), std::string::npos);
    EXPECT_NE(std::string_view("0123456789ABCDEF").find(encoded[i + 2]), std::string::npos);
  }
  EXPECT_EQ(percent_decode_lossy(encoded), all);
}

TEST(PercentDecode, DecodesEscapesAndKeepsStrayPercents) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"%41%42c", "ABc"},
      {"%4a", "J"},
      {"%4A", "J"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%G1", "%G1"},
      {"%%41", "%A"},
      {"a+b", "a+b"},  // "+" is not a space here
      {"%C3%A9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},  // raw well-formed UTF-8 stays
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

// %E2%82%41 turns into E2 82 41: the first two bytes could begin a three-byte character, so they
// share one U+FFFD, and 41 stays A. F0 80 can begin no character, so F0 and each 80 are replaced
// separately.
TEST(PercentDecode, RepairsIllFormedUtf8WithOneReplacementPerMaximalPart) {
  const std::string r = kFffd;
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"%FF", r},
      {"%C3", r},
      {"a%C3b", "a" + r + "b"},
      {"%E2%82", r},                    // truncated three-byte sequence: one part
      {"%E2%82%41", r + "A"},           // truncated, then ASCII
      {"%F0%80%80", r + r + r},         // F0 80 is never a valid start: three parts
      {"%ED%A0%80", r + r + r},         // encoded surrogate
      {"%C0%AF", r + r},                // overlong "/"
      {"%F4%90%80%80", r + r + r + r},  // above U+10FFFF
      {"\xFF%41", r + "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

TEST(PercentDecode, NeverFailsAndAlwaysGivesValidUtf8) {
  // Every two-byte escape pattern, with and without trailing bytes.
  for (int b = 0; b < 256; ++b) {
    // An unreserved byte such as A comes back bare, so its variants are mostly plain text. For C3
    // they include %C3%C3, %%C3 and the cut escape %C.
    const std::string esc = percent_encode_component(std::string(1, static_cast<char>(b)));
    for (const std::string& in : {esc, esc + esc, "%" + esc, esc + "%", esc.substr(0, 2)}) {
      const std::string out = percent_decode_lossy(in);
      EXPECT_TRUE(is_valid_utf8(out)) << in;
    }
  }
}

}  // namespace
}  // namespace quillon::core
