// The share list's DCE/RPC and NDR pieces and the folder listing's reply walk, on byte
// fixtures: what is sent, which shares are kept, how fragments are put together, and how
// short or hostile answers fail without looping.
#include <gtest/gtest.h>

#include "core/utf16.hpp"
#include "engine/smb/listing.hpp"
#include "engine/smb/shares.hpp"

namespace quillon::engine::smb {
namespace {

struct Share {
  std::u16string name;  // may hold an unpaired surrogate
  std::uint32_t type = 0;
  bool remark = true;
};

void put_ndr_string(Bytes& out, const std::u16string& text) {
  while (out.size() % 4) out.push_back(0);
  const auto units = static_cast<std::uint32_t>(text.size() + 1);
  put_u32(out, units);
  put_u32(out, 0);
  put_u32(out, units);
  for (char16_t c : text) put_u16(out, static_cast<std::uint16_t>(c));
  put_u16(out, 0);
}

// A NetrShareEnum level-1 stub as Samba writes it.
Bytes share_stub(const std::vector<Share>& shares) {
  Bytes out;
  put_u32(out, 1);  // level
  put_u32(out, 1);  // switch
  put_u32(out, 0x00020000);
  put_u32(out, static_cast<std::uint32_t>(shares.size()));
  put_u32(out, 0x00020004);
  put_u32(out, static_cast<std::uint32_t>(shares.size()));
  for (const auto& s : shares) {
    put_u32(out, 0x00020008);
    put_u32(out, s.type);
    put_u32(out, s.remark ? 0x0002000C : 0);
  }
  for (const auto& s : shares) {
    put_ndr_string(out, s.name);
    if (s.remark) put_ndr_string(out, u"a remark");
  }
  put_u32(out, static_cast<std::uint32_t>(shares.size()));  // total
  put_u32(out, 0);                                          // resume handle
  put_u32(out, 0);                                          // return code
  return out;
}

Bytes fragment(ByteSpan stub, bool last, std::uint16_t auth_length = 0) {
  Bytes out = {5, 0, 2, static_cast<std::uint8_t>(last ? 0x02 : 0x00), 0x10, 0, 0, 0};
  put_u16(out, static_cast<std::uint16_t>(24 + stub.size() + auth_length));
  put_u16(out, auth_length);
  put_u32(out, 2);
  put_u32(out, static_cast<std::uint32_t>(stub.size()));
  put_u16(out, 0);
  put_u16(out, 0);
  put_bytes(out, stub);
  put_zeros(out, auth_length);
  return out;
}

std::vector<std::string> decode(const Bytes& stub) {
  auto shares = srvsvc_visible_shares(stub);
  EXPECT_TRUE(shares) << shares.error().text;
  return shares.value_or(std::vector<std::string>{});
}

TEST(SmbShareList, KeepsVisibleDiskSharesInServerOrder) {
  const Bytes stub = share_stub({{u"ADMIN$", 0x80000000},
                                 {u"Public", 0},
                                 {u"C$", 0x80000000},
                                 {u"IPC$", 0x80000003},
                                 {u"printer", 1},
                                 {u"device", 2},
                                 {u"hidden$", 0},
                                 {u"Scans", 0x40000000, false},
                                 {u"", 0},
                                 {u"bad\xD800name", 0}});
  EXPECT_EQ(decode(stub), (std::vector<std::string>{"Public", "Scans", "bad\xEF\xBF\xBDname"}));
}

TEST(SmbShareList, EmptyAndInvalidStubs) {
  // EntriesRead 0 with a buffer: nothing; another level: nothing.
  EXPECT_TRUE(decode(share_stub({})).empty());
  Bytes other_level = share_stub({{u"Public", 0}});
  set_u32(other_level, 0, 2);
  EXPECT_TRUE(decode(other_level).empty());

  struct Case {
    const char* what;
    Bytes stub;
    std::string_view error;
  };
  Bytes too_many = share_stub({{u"a", 0}, {u"b", 0}});
  set_u32(too_many, 12, 3);  // EntriesRead above MaxCount
  Bytes huge = share_stub({});
  set_u32(huge, 12, 200000);
  set_u32(huge, 20, 200000);
  Bytes cut = share_stub({{u"Public", 0}});
  cut.resize(60);
  const Case cases[] = {
      {"under 8 bytes", Bytes(7, 0), kReplyTruncated},
      {"counts disagree", too_many, kShareListInvalid},
      {"over 100,000 entries", huge, kShareListInvalid},
      {"string past the end", cut, kReplyTruncated},
  };
  for (const auto& c : cases) {
    const auto shares = srvsvc_visible_shares(c.stub);
    ASSERT_FALSE(shares) << c.what;
    EXPECT_EQ(shares.error().text, c.error) << c.what;
  }
}

TEST(SmbShareList, NdrStringsAlignAndStopAtTheEnd) {
  Bytes stub = {0xAA};
  put_ndr_string(stub, u"ab");
  std::size_t cursor = 1;
  const auto text = ndr_read_string(stub, cursor);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "ab");  // the terminating zero is dropped
  EXPECT_EQ(cursor, 4u + 12 + 6);
  std::size_t at_end = stub.size();
  EXPECT_FALSE(ndr_read_u32(stub, at_end));
  // An ActualCount far beyond the bytes does not read past them.
  set_u32(stub, 12, 0xFFFFFFFF);
  cursor = 1;
  EXPECT_EQ(ndr_read_string(stub, cursor).error().text, kReplyTruncated);
}

TEST(SmbShareList, RequestsAreByteExact) {
  const Bytes bind = srvsvc_bind_pdu();
  ASSERT_EQ(bind.size(), 72u);
  EXPECT_EQ(le16(bind, 8), 72);
  EXPECT_EQ(bind[2], 11);
  EXPECT_EQ(bind[32], 0xc8);
  EXPECT_EQ(bind[52], 0x04);
  EXPECT_EQ(le32(bind, 68), 2u);

  // A host outside the Basic Multilingual Plane counts as two units.
  const Bytes request = srvsvc_share_enum_pdu("h\xF0\x9F\x98\x80");
  EXPECT_EQ(le16(request, 8), request.size());
  EXPECT_EQ(le16(request, 22), 15);
  EXPECT_EQ(le32(request, 16), request.size() - 24);
  const ByteSpan stub = ByteSpan(request).subspan(24);
  EXPECT_EQ(le32(stub, 4), 6u);  // "\\", "\\", "h", two surrogates, zero
  EXPECT_EQ(le32(stub, 12), 6u);
  EXPECT_EQ(core::utf16le_to_utf8(stub.subspan(16, 10)), "\\\\h\xF0\x9F\x98\x80");
  EXPECT_EQ(stub.size(), 16u + 12 + 32);  // 12 name bytes need no padding; eight u32 follow
  EXPECT_EQ(le32(stub, 28), 1u);
  EXPECT_EQ(le32(stub, 48), 0xFFFFFFFFu);
}

TEST(SmbShareList, BindAnswers) {
  // A secondary address of 13 bytes puts the result list at 40.
  Bytes ack(46, 0);
  ack[2] = 12;
  set_u16(ack, 24, 13);
  ack[40] = 1;
  EXPECT_TRUE(srvsvc_bind_accepted(ack));
  Bytes refused = ack;
  set_u16(refused, 44, 2);
  EXPECT_FALSE(srvsvc_bind_accepted(refused));
  Bytes no_results = ack;
  no_results[40] = 0;
  EXPECT_FALSE(srvsvc_bind_accepted(no_results));
  Bytes not_ack = ack;
  not_ack[2] = 13;
  EXPECT_FALSE(srvsvc_bind_accepted(not_ack));
  EXPECT_FALSE(srvsvc_bind_accepted(Bytes(ack.begin(), ack.begin() + 45)));
  EXPECT_FALSE(srvsvc_bind_accepted(Bytes(20, 0)));
}

TEST(SmbShareList, FragmentsInOneReadOrSplitAcrossReads) {
  const Bytes stub = share_stub({{u"Public", 0}, {u"Scans", 0}});
  const ByteSpan whole(stub);
  Bytes both = fragment(whole.first(30), false);
  put_bytes(both, fragment(whole.subspan(30), true, 16));
  {
    RpcResponseAssembler one_read;
    EXPECT_EQ(one_read.add(both), true);
    EXPECT_EQ(one_read.stub(), stub);
  }
  {
    // Cut in the middle of the second fragment's header, then of its body.
    RpcResponseAssembler three_reads;
    const ByteSpan all(both);
    const std::size_t first = fragment(whole.first(30), false).size();
    EXPECT_EQ(three_reads.add(all.first(first + 10)), false);
    EXPECT_EQ(three_reads.add(all.subspan(first + 10, 40)), false);
    EXPECT_EQ(three_reads.add(all.subspan(first + 50)), true);
    EXPECT_EQ(decode(three_reads.stub()), (std::vector<std::string>{"Public", "Scans"}));
  }
}

TEST(SmbShareList, HostileFragmentsFailInsteadOfLooping) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string_view error;
  };
  Bytes zero_length = fragment(Bytes(8, 0), false);
  set_u16(zero_length, 8, 0);
  Bytes inside_auth = fragment(Bytes(8, 0), false, 4);
  set_u16(inside_auth, 10, 40);
  Bytes not_response = fragment(Bytes(8, 0), true);
  not_response[2] = 3;
  const Case cases[] = {
      {"fragment length 0", zero_length, kReplyTruncated},
      {"auth longer than the fragment", inside_auth, kReplyTruncated},
      {"not a response", not_response, kShareListInvalid},
  };
  for (const auto& c : cases) {
    RpcResponseAssembler assembler;
    const auto added = assembler.add(c.bytes);
    ASSERT_FALSE(added) << c.what;
    EXPECT_EQ(added.error().text, c.error) << c.what;
  }
  // Endless non-final fragments stop at the bound.
  RpcResponseAssembler endless;
  const Bytes piece = fragment(Bytes(4000, 0), false);
  SmbResult<bool> added = false;
  for (int i = 0; i < 2000 && added && !*added; ++i) added = endless.add(piece);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text, kShareListInvalid);
}

// --- the folder listing's reply walk ---------------------------------------------------------

Bytes directory_entry(std::u16string name, std::uint32_t attributes, std::uint64_t size,
                      std::uint64_t time, bool last) {
  Bytes out(64, 0);
  const auto name_bytes = static_cast<std::uint32_t>(name.size() * 2);
  std::uint32_t length = 64 + name_bytes;
  length = (length + 7) & ~7u;
  set_u32(out, 0, last ? 0 : length);
  for (int i = 0; i < 8; ++i) out[24 + i] = static_cast<std::uint8_t>(time >> (8 * i));
  for (int i = 0; i < 8; ++i) out[40 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  set_u32(out, 56, attributes);
  set_u32(out, 60, name_bytes);
  for (char16_t c : name) put_u16(out, static_cast<std::uint16_t>(c));
  out.resize(last ? out.size() : length, 0);
  return out;
}

SmbReply directory_reply(const Bytes& buffer, std::uint32_t claimed) {
  SmbReply reply;
  reply.message.assign(64, 0);
  put_u16(reply.message, 9);
  put_u16(reply.message, 72);
  put_u32(reply.message, claimed);
  put_bytes(reply.message, buffer);
  return reply;
}

TEST(SmbFolderReply, ReadsEntriesAndSkipsDotNames) {
  Bytes buffer = directory_entry(u".", 0x10, 0, 0, false);
  put_bytes(buffer, directory_entry(u"..", 0x10, 0, 0, false));
  put_bytes(buffer, directory_entry(u"folder", 0x10, 4096, 133000000000000000ULL, false));
  put_bytes(buffer, directory_entry(u"f\xDC00.txt", 0x20, 1234, 0, false));
  // The end of file is signed: a negative one is no size, never 16 EiB.
  put_bytes(buffer, directory_entry(u"odd", 0x20, 0xFFFFFFFFFFFFFFFFULL, 0, true));
  std::vector<FileTimeRecord> items;
  ASSERT_TRUE(smb_read_directory_reply(directory_reply(buffer, buffer.size()), items));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].name, "odd");
  EXPECT_FALSE(items[2].size);
  EXPECT_EQ(items[0].name, "folder");
  EXPECT_TRUE(items[0].is_dir);
  EXPECT_EQ(items[0].file_time, 133000000000000000ULL);
  EXPECT_EQ(items[1].name, "f\xEF\xBF\xBD.txt");
  EXPECT_FALSE(items[1].is_dir);
  EXPECT_EQ(items[1].size, 1234u);
}

TEST(SmbFolderReply, ShortOrOverlongRepliesAreTruncated) {
  const Bytes one = directory_entry(u"name", 0, 1, 0, true);
  Bytes next_past_end = one;
  set_u32(next_past_end, 0, 0x10000);
  Bytes name_past_end = one;
  set_u32(name_past_end, 60, 400);
  struct Case {
    const char* what;
    SmbReply reply;
  };
  const Case cases[] = {
      {"output buffer length 0", directory_reply(one, 0)},
      {"buffer longer than the message", directory_reply(one, one.size() + 1)},
      {"next entry past the buffer", directory_reply(next_past_end, next_past_end.size())},
      {"name past the buffer", directory_reply(name_past_end, name_past_end.size())},
      {"entry shorter than its fixed part", directory_reply(Bytes(40, 0), 40)},
  };
  for (const auto& c : cases) {
    std::vector<FileTimeRecord> items;
    const auto read = smb_read_directory_reply(c.reply, items);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().text, kReplyTruncated) << c.what;
  }
}

}  // namespace
}  // namespace quillon::engine::smb
