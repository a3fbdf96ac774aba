#include "engine/smb/shares.hpp"

#include "core/utf16.hpp"
#include "engine/smb/commands.hpp"

namespace quillon::engine::smb {

namespace {

constexpr std::uint8_t kPtypeRequest = 0;
constexpr std::uint8_t kPtypeResponse = 2;
constexpr std::uint8_t kPtypeBind = 11;
constexpr std::uint8_t kPtypeBindAck = 12;
constexpr std::uint8_t kFirstAndLast = 0x03;
constexpr std::uint8_t kLastFragment = 0x02;
constexpr std::size_t kPduHeader = 24;
constexpr std::uint16_t kMaxFrag = 4280;
constexpr std::uint16_t kOpNetrShareEnum = 15;
constexpr std::uint32_t kMaxEntries = 100000;
// Disk shares, with or without the temporary bit; special, printer, device and IPC are not.
constexpr std::uint32_t kShareTypeMask = 0x8FFFFFFF;

constexpr std::uint8_t kSrvsvcUuid[16] = {0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01,
                                          0x12, 0x78, 0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88};
constexpr std::uint8_t kNdrUuid[16] = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                                       0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};

void put_pdu_header(Bytes& out, std::uint8_t ptype, std::uint16_t frag_length,
                    std::uint32_t call_id) {
  put_u8(out, 5);
  put_u8(out, 0);
  put_u8(out, ptype);
  put_u8(out, kFirstAndLast);
  put_bytes(out, std::array<std::uint8_t, 4>{0x10, 0, 0, 0});
  put_u16(out, frag_length);
  put_u16(out, 0);
  put_u32(out, call_id);
}

std::unexpected<SmbError> invalid() {
  return std::unexpected(SmbError::fault(std::string(kShareListInvalid)));
}

std::size_t align4(std::size_t cursor) { return (cursor + 3) & ~std::size_t{3}; }

}  // namespace

Bytes srvsvc_bind_pdu() {
  Bytes out;
  put_pdu_header(out, kPtypeBind, 72, 1);
  put_u16(out, kMaxFrag);
  put_u16(out, kMaxFrag);
  put_u32(out, 0);  // assoc group
  put_u32(out, 1);  // one context
  put_u16(out, 0);  // context id
  put_u16(out, 1);  // one transfer syntax
  put_bytes(out, kSrvsvcUuid);
  put_u16(out, 3);
  put_u16(out, 0);
  put_bytes(out, kNdrUuid);
  put_u32(out, 2);
  return out;
}

bool srvsvc_bind_accepted(ByteSpan answer) {
  if (answer.size() <= 25 || answer[2] != kPtypeBindAck) return false;
  const std::size_t at = align4(26 + std::size_t{le16(answer, 24)});
  if (at >= answer.size() || answer[at] == 0 || answer.size() < at + 6) return false;
  return le16(answer, at + 4) == 0;
}

Bytes srvsvc_share_enum_pdu(std::string_view host) {
  const Bytes name = core::utf8_to_utf16le("\\\\" + std::string(host));
  const auto units = static_cast<std::uint32_t>(name.size() / 2 + 1);
  Bytes stub;
  put_u32(stub, 0x00020000);  // ServerName referent
  put_u32(stub, units);
  put_u32(stub, 0);
  put_u32(stub, units);
  put_bytes(stub, name);
  put_u16(stub, 0);
  put_zeros(stub, align4(stub.size()) - stub.size());
  put_u32(stub, 1);           // level
  put_u32(stub, 1);           // union switch
  put_u32(stub, 0x00020004);  // SHARE_INFO_1_CONTAINER referent
  put_u32(stub, 0);           // EntriesRead
  put_u32(stub, 0);           // Buffer: null
  put_u32(stub, 0xFFFFFFFF);  // PreferedMaximumLength
  put_u32(stub, 0x00020008);  // ResumeHandle referent
  put_u32(stub, 0);

  Bytes out;
  put_pdu_header(out, kPtypeRequest, static_cast<std::uint16_t>(kPduHeader + stub.size()), 2);
  put_u32(out, static_cast<std::uint32_t>(stub.size()));
  put_u16(out, 0);
  put_u16(out, kOpNetrShareEnum);
  put_bytes(out, stub);
  return out;
}

SmbResult<std::uint32_t> ndr_read_u32(ByteSpan stub, std::size_t& cursor) {
  const std::size_t at = align4(cursor);
  if (!fits(at, 4, stub.size())) return truncated();
  cursor = at + 4;
  return le32(stub, at);
}

SmbResult<std::string> ndr_read_string(ByteSpan stub, std::size_t& cursor) {
  const std::size_t at = align4(cursor);
  if (!fits(at, 12, stub.size())) return truncated();
  const std::uint64_t bytes = std::uint64_t{le32(stub, at + 8)} * 2;
  if (!fits(at + 12, bytes, stub.size())) return truncated();
  std::string text = core::utf16le_to_utf8(stub.subspan(at + 12, bytes));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  cursor = at + 12 + bytes;
  return text;
}

SmbResult<bool> RpcResponseAssembler::add(ByteSpan bytes) {
  received_ += bytes.size();
  if (received_ > kMaxBytes) return invalid();
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  bool last = false;
  while (!last && pending_.size() - at >= kPduHeader) {
    const ByteSpan rest = ByteSpan(pending_).subspan(at);
    if (rest[2] != kPtypeResponse) return invalid();
    const std::size_t frag_length = le16(rest, 8);
    const std::size_t auth_length = le16(rest, 10);
    // Every fragment moves past its header, so the walk always ends.
    if (frag_length < kPduHeader + auth_length) return truncated();
    if (frag_length > rest.size()) break;  // the rest comes with the next read
    const auto piece = rest.subspan(kPduHeader, frag_length - kPduHeader - auth_length);
    stub_.insert(stub_.end(), piece.begin(), piece.end());
    last = (rest[3] & kLastFragment) != 0;
    at += frag_length;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return last;
}

SmbResult<std::vector<std::string>> srvsvc_visible_shares(ByteSpan stub) {
  std::vector<std::string> out;
  if (stub.size() < 8) return truncated();
  if (le32(stub, 0) != 1) return out;
  if (stub.size() < 12) return truncated();
  if (le32(stub, 8) == 0) return out;
  std::size_t cursor = 12;
  const auto count = ndr_read_u32(stub, cursor);
  if (!count) return std::unexpected(count.error());
  const auto buffer = ndr_read_u32(stub, cursor);
  if (!buffer) return std::unexpected(buffer.error());
  if (*buffer == 0) return out;
  const auto max_count = ndr_read_u32(stub, cursor);
  if (!max_count) return std::unexpected(max_count.error());
  if (*max_count < *count || *count > kMaxEntries) return invalid();

  struct Fixed {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint32_t remark = 0;
  };
  std::vector<Fixed> fixed(*count);
  for (auto& entry : fixed) {
    for (std::uint32_t* field : {&entry.name, &entry.type, &entry.remark}) {
      const auto value = ndr_read_u32(stub, cursor);
      if (!value) return std::unexpected(value.error());
      *field = *value;
    }
  }
  for (const auto& entry : fixed) {
    std::string name;
    if (entry.name != 0) {
      auto read = ndr_read_string(stub, cursor);
      if (!read) return std::unexpected(read.error());
      name = std::move(*read);
    }
    if (entry.remark != 0) {
      if (auto remark = ndr_read_string(stub, cursor); !remark) {
        return std::unexpected(remark.error());
      }
    }
    if ((entry.type & kShareTypeMask) == 0 && !name.empty() && !name.ends_with('$')) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

namespace {

SmbTask<std::vector<std::string>> enum_on_pipe(SmbSession& session, std::uint32_t tree,
                                               const FileId& pipe) {
  const Bytes bind = srvsvc_bind_pdu();
  auto bound = co_await smb_pipe_transact(session, tree, pipe, bind);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  if (!srvsvc_bind_accepted(*bound)) {
    co_return std::unexpected(SmbError::fault("the server refused the share list request"));
  }
  const Bytes request = srvsvc_share_enum_pdu(session.host);
  auto answer = co_await smb_pipe_transact(session, tree, pipe, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  RpcResponseAssembler assembler;
  auto complete = assembler.add(*answer);
  while (complete && !*complete) {
    auto more = co_await smb_read(session, tree, pipe, 0, kCreditUnit);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (more->empty()) co_return truncated();
    complete = assembler.add(more->bytes());
  }
  if (!complete) co_return std::unexpected(std::move(complete.error()));
  co_return srvsvc_visible_shares(assembler.stub());
}

}  // namespace

SmbTask<std::vector<std::string>> smb_enum_shares(SmbSession& session) {
  auto tree = co_await smb_tree_connect(session, "IPC$");
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto pipe = co_await smb_create(session, *tree, "srvsvc", create::kOpenPipe);
  if (!pipe) co_return std::unexpected(std::move(pipe.error()));
  auto shares = co_await enum_on_pipe(session, *tree, pipe->file_id);
  (void)co_await smb_close(session, *tree, pipe->file_id);
  co_return shares;
}

}  // namespace quillon::engine::smb
