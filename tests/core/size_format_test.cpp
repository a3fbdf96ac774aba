/*
 * Pins down the exact text produced for byte counts: digit grouping, unit choice, decimal places
 * and upward rounding. Two tables pair inputs with expected strings, one for grouping alone and
 * one for style, separator and places combined. The remaining tests compare neighbouring sizes at
 * several precisions and drive the same formatting from an options store.
 */
#include "core/size_format.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/options.hpp"

namespace quillon::core {
namespace {

// At this count, rounding up by first adding the unit size minus one would wrap past 64 bits; the
// tables expect 16 EiB and 19 EB instead.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SizeFormat, GroupsDigitsOnlyWithTheFlag) {
  const struct {
    std::uint64_t n;
    bool sep;
    const char* out;
  } cases[] = {
      {0, true, "0"},
      {999, true, "999"},
      {1000, true, "1,000"},
      {1000, false, "1000"},
      {1234567, true, "1,234,567"},
      {123456, true, "123,456"},
      {kMax, true, "18,446,744,073,709,551,615"},
      {kMax, false, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_integer_grouped(c.n, c.sep), c.out) << c.n;
}

TEST(SizeFormat, EveryUnitStyle) {
  const struct {
    std::uint64_t bytes;
    int style;
    bool sep;
    // Has no effect on plain byte counts: 1023 with two places is still "1023 B". The unit is
    // picked before rounding, so 999999 in style 3 gives "1,000 KB", not "1 MB".
    int places;
    const char* out;
  } cases[] = {
      // Style 0: the count alone, whatever the decimal places.
      {0, 0, true, 0, "0"},
      {999, 0, true, 2, "999"},
      {1000, 0, true, 0, "1,000"},
      {1000, 0, false, 0, "1000"},
      {1234567, 0, true, 3, "1,234,567"},
      // Style 1: KiB etc.
      {0, 1, true, 0, "0 B"},
      {1023, 1, true, 0, "1,023 B"},
      {1023, 1, false, 2, "1023 B"},
      {1024, 1, true, 0, "1 KiB"},
      {1025, 1, true, 0, "2 KiB"},
      {1536, 1, true, 0, "2 KiB"},
      {1536, 1, true, 2, "1.50 KiB"},
      {1024, 1, true, 2, "1.00 KiB"},
      {1025, 1, true, 2, "1.01 KiB"},
      {1048575, 1, true, 0, "1,024 KiB"},  // just below 1 MiB stays in KiB, rounded up
      {1048576, 1, true, 1, "1.0 MiB"},
      {5ull << 40, 1, true, 3, "5.000 TiB"},
      {kMax, 1, true, 0, "16 EiB"},
      // Style 2: binary values, decimal unit names.
      {1048576, 2, true, 0, "1 MB"},
      {1536, 2, true, 1, "1.5 KB"},
      {3ull << 30, 2, true, 0, "3 GB"},
      // Style 3: powers of 1000.
      {999, 3, true, 0, "999 B"},
      {1000, 3, true, 0, "1 KB"},
      {1500, 3, true, 1, "1.5 KB"},
      {1100, 3, true, 1, "1.1 KB"},  // exact: no spurious rounding up
      {1001, 3, true, 2, "1.01 KB"},
      {999999, 3, true, 0, "1,000 KB"},
      {1000000, 3, true, 3, "1.000 MB"},
      {kMax, 3, true, 0, "19 EB"},
      {kMax, 3, true, 3, "18.447 EB"},
      // Any other style is style 0.
      {1024, 7, true, 0, "1,024"},
      {1024, -1, true, 0, "1,024"},
  };
  for (const auto& c : cases) {
    // All rows share this line, so the streamed inputs identify the one that failed.
    EXPECT_EQ(format_size(c.bytes, c.style, c.sep, c.places), c.out)
        << c.bytes << " style " << c.style << " places " << c.places;
  }
}

TEST(SizeFormat, NeverRoundsDown) {
  // Any remainder raises the last shown digit: 1 byte above a whole unit shows the next step.
  for (int places = 0; places <= 3; ++places) {
    const std::string exact = format_size(2048, 1, false, places);
    // One byte is about 0.00098 KiB, so 2049 must give "3 KiB" with no places and "2.001 KiB" with
    // three.
    const std::string above = format_size(2049, 1, false, places);
    EXPECT_NE(exact, above) << places;
  }
  EXPECT_EQ(format_size(1000 * 1000 + 1, 3, false, 3), "1.001 MB");
}

TEST(SizeFormat, ReadsTheSizeOptions) {
  auto options = options_store_new();
  EXPECT_EQ(format_size_with_options(*options, 1536), "1,536");  // defaults: 0, on, 0
  options_set_int(*options, OptionId::SizeFormat, 1);
  options_set_int(*options, OptionId::SizeDecimalPlaces, 2);
  EXPECT_EQ(format_size_with_options(*options, 1536), "1.50 KiB");
  // The store keeps earlier settings, so the places must be reset too: with 2 still set, 1234567
  // would read "1.24 MB".
  options_set_int(*options, OptionId::SizeFormat, 3);
  options_set_int(*options, OptionId::SizeThousandsSeparator, 0);
  options_set_int(*options, OptionId::SizeDecimalPlaces, 0);
  EXPECT_EQ(format_size_with_options(*options, 1234567), "2 MB");
  EXPECT_EQ(format_size_with_options(*options, 999), "999 B");
}

}  // namespace
}  // namespace quillon::core
