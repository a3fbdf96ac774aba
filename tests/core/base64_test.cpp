// The one base64 codec: RFC 4648's test vectors in both alphabets, with and without padding,
// and strict decoding that refuses everything a canonical encoder does not write.
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillon::core {
namespace {

constexpr Base64Decoding kStrict{};
constexpr Base64Decoding kUrlBare{Base64Alphabet::UrlSafe, Base64Padding::Forbidden, false};

TEST(Base64Test, Rfc4648VectorsRoundTripInEveryForm) {
  const struct {
    std::string bytes, padded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.padded);
    EXPECT_EQ(base64_decode(c.padded), c.bytes) << c.padded;
    std::string bare = c.padded.substr(0, c.padded.find('='));
    EXPECT_EQ(base64_encode(c.bytes, Base64Alphabet::Standard, false), bare);
    EXPECT_EQ(base64_encoded_size(c.bytes.size(), false), bare.size());
    EXPECT_EQ(base64_decode(bare, kUrlBare), c.bytes) << bare;
    EXPECT_EQ(base64_decode(bare, {Base64Alphabet::Standard, Base64Padding::Optional}), c.bytes);
    EXPECT_EQ(base64_decode(c.padded, {Base64Alphabet::Standard, Base64Padding::Optional}),
              c.bytes);
  }
  // The two alphabets differ in the last two symbols only.
  const std::string high = "\xfb\xff\xbf";
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_encode(high, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", kUrlBare), high);
  // Every byte value survives.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    EXPECT_EQ(base64_decode(base64_encode(all, alphabet), {alphabet, Base64Padding::Required}),
              all);
  }
}

TEST(Base64Test, StrictDecodingRefusesWhatNoEncoderWrites) {
  const struct {
    std::string text;
    Base64Decoding how;
  } refused[] = {
      {"Zg", kStrict},        // padding missing
      {"Zg=", kStrict},       // padding short
      {"Zg===", kStrict},     // padding long
      {"Zg==", kUrlBare},     // padding forbidden
      {"Zh==", kStrict},      // stray bits in the last symbol
      {"Zm9=", kStrict},      // stray bits, one pad
      {"Z===", kStrict},      // a lone symbol
      {"Z", kUrlBare},        // the same without padding
      {"Zm9vY", kUrlBare},    // five symbols
      {"Zg==Zg==", kStrict},  // data after the padding
      {"Zm 9v", kStrict},     // white space unless asked for
      {"Zm9v\n", kStrict},
      {"-_-_", kStrict},   // URL-safe symbols in the standard alphabet
      {"+/+/", kUrlBare},  // and the reverse
      {"Zm9v*", kStrict},
      {std::string("Zm\0v", 4), kStrict},
      {"Zg=", {Base64Alphabet::Standard, Base64Padding::Optional}},  // partial padding
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(base64_decode(c.text, c.how).has_value()) << '"' << c.text << '"';
    std::string out = "kept";
    EXPECT_FALSE(base64_decode_into(c.text, c.how, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(Base64Test, WhiteSpaceIsSkippedAnywhereWhenAskedFor) {
  const Base64Decoding wrapped{Base64Alphabet::Standard, Base64Padding::Required, true};
  EXPECT_EQ(base64_decode(" Zm9v\r\nYm\tFy \n", wrapped), "foobar");
  EXPECT_EQ(base64_decode("Zg=\n=\n", wrapped), "f");
  EXPECT_EQ(base64_decode(" \n", wrapped), "");
  EXPECT_FALSE(base64_decode("Zm9v\vYmFy", wrapped).has_value());  // only space, tab, CR, LF
  EXPECT_FALSE(base64_decode("Zg==\nZg==", wrapped).has_value());
}

}  // namespace
}  // namespace quillon::core
