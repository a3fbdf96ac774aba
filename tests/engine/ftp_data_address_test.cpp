// Data connection addresses: EPSV and PASV replies, routable addresses, PORT and EPRT, and the
// ports active mode tries.
#include <gtest/gtest.h>

#include <set>

#include "core/options.hpp"
#include "engine/ftp/data_connection.hpp"

namespace quillon::engine::ftp {
namespace {

namespace ip = boost::asio::ip;

// The cases pin what the parser accepts: the delimiter need not be a bar, a plus sign or spaces
// around the number are fine, and the last delimiter may be left out, but both brackets must be
// there. Port 0, 65536, a negative number and trailing letters give nullopt instead of a truncated
// or partly read port.
TEST(FtpEpsvReply, PortBetweenTheBrackets) {
  struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"Entering Extended Passive Mode (|||6446|)", 6446},
      {"Entering Extended Passive Mode (!!!6446!)", 6446},
      {"(||| 6446 |)", 6446},
      {"(|||+6446|)", 6446},
      {"(|||6446)", 6446},
      {"Entering Extended Passive Mode ()", std::nullopt},
      {"(||6446|)", std::nullopt},
      {"(|||)", std::nullopt},
      {"(|||0|)", std::nullopt},
      {"(|||65536|)", std::nullopt},
      {"(|||64x|)", std::nullopt},
      {"(|||-5|)", std::nullopt},
      {"no brackets |||6446|", std::nullopt},
      {"(|||6446| missing close", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_epsv_reply(c.text), c.port) << c.text;
}

TEST(FtpPasvReply, AddressAndPort) {
  // The last two numbers are the high and low byte of the port: 195 * 256 + 80 = 50000.
  auto parsed = parse_pasv_reply("Entering Passive Mode (192,168,1,10,195,80)");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->address, ip::make_address_v4("192.168.1.10"));
  EXPECT_EQ(parsed->port, 50000);

  // Brackets are not required, and a second group of six is left alone. The port is 19 * 256 + 137
  // = 5001.
  parsed = parse_pasv_reply("=10,0,0,5,19,137 and 1,2,3,4,5,6");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->address, ip::make_address_v4("10.0.0.5"));
  EXPECT_EQ(parsed->port, 5001);

  // The first match counts, however it came about.
  parsed = parse_pasv_reply("1234,5,6,7,8,9");
  // A number has at most three digits, so the match begins inside 1234 at 234 and the port becomes
  // 2057.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->address, ip::make_address_v4("234.5.6.7"));
  EXPECT_EQ(parsed->port, 8 * 256 + 9);

  // In order: a number above 255, port 0, five numbers instead of six, no numbers, and an empty
  // reply.
  for (const char* bad : {"(1,2,3,256,0,1)", "(1,2,3,4,0,0)", "(1,2,3,4,5)", "Passive", ""}) {
    EXPECT_FALSE(parse_pasv_reply(bad)) << bad;
  }
}

// Several cases sit on either side of a range's edge, such as 172.15 and 172.32 around 172.16 to
// 172.31, so a wrong mask shows up. The last IPv6 link-local block is febf, hence fec0 counts as
// routable.
TEST(FtpRoutableAddress, PrivateAndSpecialRanges) {
  struct {
    const char* address;
    bool routable;
  } cases[] = {
      {"10.1.2.3", false},
      {"127.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"172.15.0.1", true},
      {"192.168.0.1", false},
      {"169.254.1.1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"8.8.8.8", true},
      {"::", false},
      {"::1", false},
      {"fc00::1", false},
      {"fdff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"2001:db8::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_routable_address(ip::make_address(c.address)), c.routable) << c.address;
  }
}

TEST(FtpPortCommand, Ipv4AndIpv6) {
  // The port is split into 50000 / 256 = 195 and the remainder 80. A port below 256 still needs
  // its high byte, as 0,21 shows below.
  EXPECT_EQ(format_port_command(ip::make_address("192.168.1.10"), 50000),
            "PORT 192,168,1,10,195,80");
  EXPECT_EQ(format_port_command(ip::make_address("127.0.0.1"), 21), "PORT 127,0,0,1,0,21");
  // IPv6 goes out as EPRT with protocol number 2, the address in its shortened form and the port
  // as one number.
  EXPECT_EQ(format_port_command(ip::make_address("2001:0db8:0:0:0:0:0:1"), 6446),
            "EPRT |2|2001:db8::1|6446|");
}

TEST(FtpActivePorts, RangeWalkAndOffset) {
  auto options = core::options_store_new();
  // With the low limit above the high one, the range shrinks to the low port, whatever the start
  // value.
  core::options_set_string(*options, core::OptionId::LimitPortsLow, "7000");
  core::options_set_string(*options, core::OptionId::LimitPortsHigh, "6000");
  auto single = active_port_range(*options);
  EXPECT_EQ(single.count(), 1u);
  EXPECT_EQ(single.port_at(123456, 0), 7000);

  core::options_set_string(*options, core::OptionId::LimitPortsLow, "6000");
  core::options_set_string(*options, core::OptionId::LimitPortsHigh, "7000");
  auto range = active_port_range(*options);
  // Both ends belong to the range: 7000 - 6000 + 1 = 1001.
  ASSERT_EQ(range.count(), 1001u);
  // The set drops duplicates, so a size equal to the count proves that the walk visits each port
  // exactly once, even from a start value far larger than the range.
  std::set<std::uint16_t> seen;
  for (std::uint32_t i = 0; i < range.count(); ++i) seen.insert(range.port_at(4000000000u, i));
  EXPECT_EQ(seen.size(), 1001u);
  EXPECT_EQ(*seen.begin(), 6000);
  EXPECT_EQ(*seen.rbegin(), 7000);
  // The walk starts anywhere and wraps to the start of the range.
  EXPECT_EQ(range.port_at(1000, 0), 7000);
  // 1000 is the last index of 1001 ports, so the next step is 1001 % 1001 = 0, the low end.
  EXPECT_EQ(range.port_at(1000, 1), 6000);

  // The offset changes the announced port, and the result is held within 1 to 65535: 6500 - 7000
  // gives 1 and 6500 + 60000 gives 65535.
  core::options_set_string(*options, core::OptionId::LimitPortsOffset, "-1000");
  EXPECT_EQ(active_port_range(*options).announced(6500), 5500);
  core::options_set_string(*options, core::OptionId::LimitPortsOffset, "-7000");
  EXPECT_EQ(active_port_range(*options).announced(6500), 1);
  core::options_set_string(*options, core::OptionId::LimitPortsOffset, "60000");
  EXPECT_EQ(active_port_range(*options).announced(6500), 65535);
}

}  // namespace
}  // namespace quillon::engine::ftp
