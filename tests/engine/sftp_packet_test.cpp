// The SFTP wire format: framing of the channel's byte stream and the replies the client reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/sftp/channel_io.hpp"
#include "engine/sftp/packet.hpp"

namespace quillon::engine::sftp {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The list holds ints so that character literals and numbers above 127 can stand side by side in
// one brace list. Each value is then cut to its low 8 bits.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(SftpPacket, RequestFrameCarriesLengthTypeAndId) {
  PacketWriter body;
  body.string("/home");
  const auto frame = frame_request(PacketType::Realpath, 0x01020304, body.body());
  // The length counts what follows it and not itself: 1 type byte, 4 id bytes, 4 bytes of string
  // length and 5 of text make 14. Both the id and the lengths are big-endian.
  EXPECT_EQ(frame, bytes({0, 0, 0, 14, 16, 1, 2, 3, 4, 0, 0, 0, 5, '/', 'h', 'o', 'm', 'e'}));
  // INIT carries no request id.
  EXPECT_EQ(frame_packet(PacketType::Init, PacketWriter().u32(3).body()),
            bytes({0, 0, 0, 5, 1, 0, 0, 0, 3}));
}

TEST(SftpPacket, FramerCutsPacketsWhereverTheBytesArrive) {
  Bytes stream;
  // Two ids, so that the check on the second packet below also proves the order. Each frame takes
  // 25 bytes: 4 of length, 1 of type, 4 of id, 4 of status code and 6 for each two-letter string.
  for (std::uint32_t id : {7u, 8u}) {
    PacketWriter body;
    body.u32(0).string("ok").string("en");
    const auto frame = frame_request(PacketType::Status, id, body.body());
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Byte by byte, then all at once: the same two packets.
  for (std::size_t step : {std::size_t{1}, stream.size()}) {
    PacketFramer framer(1024);
    std::vector<RawPacket> packets;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      // min keeps the last slice inside the stream when the step doesn't divide its size.
      framer.feed(std::span(stream).subspan(at, std::min(step, stream.size() - at)));
      // next() answers in two layers. An empty outer value means that more bytes are needed; a
      // filled outer value without an inner one means that the framing is refused. The loop has to
      // drain the framer, because one feed can complete several packets, as the 50-byte step does.
      while (auto next = framer.next()) {
        ASSERT_TRUE(next->has_value());
        packets.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(packets.size(), 2u) << "step " << step;
    EXPECT_EQ(packets[1].type, 101);
    PacketReader r(packets[1].payload());
    EXPECT_EQ(r.u32(), 8u);
    // The payload starts with the request id, while parse_status expects the status code first, so
    // the 4 id bytes are skipped.
    EXPECT_EQ(parse_status(packets[1].payload().subspan(4))->message, "ok");
  }
}

TEST(SftpPacket, LongPacketsReuseAReleasedBufferAndCarryOnlyTheirOwnBytes) {
  // The limit of 1048576 bytes leaves room for the 100009 bytes announced here: type, id, string
  // length and 100000 bytes of data.
  PacketFramer framer(1 << 20);
  const std::uint8_t* first_buffer = nullptr;
  // 0xAA and 0x55 differ in every bit, so a byte left over from the first packet can't pass for
  // one of the second.
  for (const std::uint8_t fill : {0xAA, 0x55}) {
    const Bytes data(100000, fill);
    framer.feed(frame_request(PacketType::Data, 7, PacketWriter().bytes(data).body()));
    auto next = framer.next();
    ASSERT_TRUE(next && *next);
    // The packet is moved into a local of the loop body, so its buffer is given up before the next
    // round feeds the framer. Held any longer, it could not be the buffer that the second packet
    // gets.
    const RawPacket packet = std::move(**next);
    EXPECT_EQ(packet.type, 103);
    PacketReader r(packet.payload());
    EXPECT_EQ(r.u32(), 7u);
    const auto got = r.bytes();
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end()));
    // The first packet's buffer, released at the end of its round, holds the second one.
    if (first_buffer == nullptr) {
      // Only the address is kept, to be compared in the next round; nothing reads through it once
      // the packet is gone.
      first_buffer = packet.bytes.data();
    } else {
      EXPECT_EQ(packet.bytes.data(), first_buffer);
    }
  }
}

TEST(SftpPacket, FramerRefusesEmptyAndOversizedPackets) {
  // A length of 0 leaves no room even for the type byte, and 0x0401 is 1025, one more than the
  // limit. Both are refused on the header alone, before any body byte arrives.
  for (const auto& header : {bytes({0, 0, 0, 0}), bytes({0, 0, 4, 1})}) {
    PacketFramer framer(1024);
    framer.feed(header);
    auto next = framer.next();
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->has_value());
  }
  PacketFramer framer(1024);
  // 0x0400 is exactly the limit, which is still allowed.
  framer.feed(bytes({0, 0, 4, 0, 101}));  // 1024 bytes announced, one arrived: wait
  EXPECT_FALSE(framer.next().has_value());
}

TEST(SftpPacket, VersionKeepsTheExtensionsInOrder) {
  PacketWriter w;
  w.u32(3).string("posix-rename@openssh.com").string("1").string("limits@openssh.com").string("1");
  const auto version = parse_version(w.body());
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, 3u);
  // ElementsAre compares by position, so a container that sorted the names would fail here:
  // "limits" would come before "posix-rename".
  EXPECT_THAT(version->extensions,
              ElementsAre(Pair("posix-rename@openssh.com", "1"), Pair("limits@openssh.com", "1")));
  // A name without its data is damage.
  PacketWriter broken;
  broken.u32(3).string("posix-rename@openssh.com");
  EXPECT_FALSE(parse_version(broken.body()));
}

TEST(SftpPacket, StatusWithAndWithoutItsTexts) {
  PacketWriter full;
  full.u32(2).string("No such file").string("en");
  EXPECT_EQ(parse_status(full.body())->message, "No such file");
  // Some servers send the code alone.
  const auto bare = parse_status(PacketWriter().u32(4).body());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->code, 4u);
  EXPECT_EQ(bare->message, "");
  // Two bytes can't hold the 4-byte code, the one field a status can't do without.
  EXPECT_FALSE(parse_status(bytes({0, 0})));
}

TEST(SftpPacket, NameEntriesWithEveryAttribute) {
  PacketWriter w;
  w.u32(2);
  w.string("a.txt").string("-rw-r--r-- 1 u g 5 Jan 1 a.txt");
  // The flags decide which fields follow, in a fixed order: size, uid and gid, permissions, access
  // time and modification time, then a count of name and data pairs. The two times are 1 and 2, so
  // the mtime check below would notice them swapped.
  w.u32(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended)
      .u64(5)
      .u32(1000)
      .u32(100)
      .u32(0100644)
      .u32(1)
      .u32(2)
      .u32(1)
      .string("x@example.com")
      .string("y");
  // Flags of 0 mean that no attribute bytes follow. This entry reads correctly only if the one
  // before it was consumed to its last byte.
  w.string("b").string("").u32(0);
  const auto names = parse_name(w.body());
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  const auto& a = (*names)[0].attributes;
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(a.uid, 1000u);
  EXPECT_EQ(a.gid, 100u);
  EXPECT_EQ(a.permissions, 0100644u);
  EXPECT_EQ(a.mtime, 2u);
  EXPECT_THAT(a.extended, ElementsAre(Pair("x@example.com", "y")));
  EXPECT_EQ((*names)[1].filename, "b");
  EXPECT_EQ((*names)[1].attributes, FileAttributes{});
}

TEST(SftpPacket, DamagedNameRepliesAreRefused) {
  PacketWriter truncated;
  // kAttrSize promises an 8-byte size, but only 4 bytes follow.
  truncated.u32(1).string("a").string("a").u32(kAttrSize).u32(0);  // the size is cut short
  EXPECT_FALSE(parse_name(truncated.body()));
  PacketWriter unknown_flag;
  // The length of an unknown attribute can't be known, so the start of whatever follows it can't
  // be found either.
  unknown_flag.u32(1).string("a").string("a").u32(0x10);
  EXPECT_FALSE(parse_name(unknown_flag.body()));
  PacketWriter lying_count;  // claims far more entries than the packet holds
  // The count is 4294967295 with a single entry behind it, so it can't be trusted as a size to
  // allocate.
  lying_count.u32(0xffffffff).string("a").string("a").u32(0);
  EXPECT_FALSE(parse_name(lying_count.body()));
}

TEST(SftpPacket, LimitsReply) {
  PacketWriter w;
  // 4294967296 is 2 to the 32nd: cut to 32 bits it would read as 0, which is why it stands beside
  // a real 0.
  w.u64(262144).u64(261120).u64(0).u64(4294967296ull);
  EXPECT_EQ(parse_limits(w.body()), (SftpLimits{262144, 261120, 0, 4294967296ull}));
  EXPECT_FALSE(parse_limits(PacketWriter().u64(1).u64(2).body()));
}

TEST(SftpPacket, ErrorTexts) {
  using Kind = SftpError::Kind;
  EXPECT_EQ((SftpError{Kind::Status, 2, "no such file or directory"}).text(),
            "No such file: no such file or directory");
  // A status code without a name of its own is shown by its number.
  EXPECT_EQ((SftpError{Kind::Status, 99, "odd"}).text(), "Status 99: odd");
  EXPECT_EQ((SftpError{Kind::Io, 0, "channel closed"}).text(), "I/O: channel closed");
  // With no message the colon goes too.
  EXPECT_EQ((SftpError{Kind::Timeout, 0, {}}).text(), "Timeout");
  EXPECT_EQ((SftpError{Kind::LimitExceeded, 0, "too long"}).text(), "Limit exceeded: too long");
  EXPECT_EQ((SftpError{Kind::UnexpectedPacket, 0, {}}).text(), "Unexpected packet");
  // This kind adds no prefix; the message is the whole text.
  EXPECT_EQ((SftpError{Kind::UnexpectedBehaviour, 0, "bad reply"}).text(), "bad reply");

  const auto reply = [](PacketType type, const PacketWriter& body) {
    // The bytes are copied because the writer passed in is a temporary that dies with the calling
    // statement. A reply's body starts at the status code, with no request id in front.
    return SftpReply{type, PacketBytes(body.body().begin(), body.body().end())};
  };
  const auto ok = reply(PacketType::Status, PacketWriter().u32(0).string("").string(""));
  EXPECT_TRUE(expect_status_ok(ok));
  const auto denied = reply(PacketType::Status, PacketWriter().u32(3).string("denied").string(""));
  EXPECT_EQ(expect_status_ok(denied).error().status, 3u);
  const auto handle = reply(PacketType::Handle, PacketWriter().string("h"));
  // Even a well-formed reply is an error here when its type is not a status.
  EXPECT_EQ(expect_status_ok(handle).error().kind, Kind::UnexpectedPacket);
}

}  // namespace
}  // namespace quillon::engine::sftp
