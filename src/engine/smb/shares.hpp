#pragma once
// The share list of a server: the srvsvc named pipe on IPC$, one DCE/RPC bind and one
// NetrShareEnum call at level 1, the few pieces of connection-oriented PDUs and NDR that
// takes, and the disk shares that are not hidden. The readers are pure functions over bytes;
// only smb_enum_shares talks to the server.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/smb/message.hpp"

namespace quillon::engine::smb {

// The answer to a share list reply that makes no sense.
inline constexpr std::string_view kShareListInvalid = "the server's share list reply isn't valid";

// The bind PDU for the server service interface over NDR.
Bytes srvsvc_bind_pdu();
// Whether a bind answer accepts the first presentation context.
bool srvsvc_bind_accepted(ByteSpan answer);
// The request PDU of NetrShareEnum, level 1, for the server named `host`.
Bytes srvsvc_share_enum_pdu(std::string_view host);

// Reads an NDR u32 after aligning the cursor to 4, and an NDR conformant varying string
// (UTF-16, unpaired surrogates as U+FFFD, trailing zero characters removed) leaving the cursor
// right after its characters. "the server's reply is truncated" past the end.
SmbResult<std::uint32_t> ndr_read_u32(ByteSpan stub, std::size_t& cursor);
SmbResult<std::string> ndr_read_string(ByteSpan stub, std::size_t& cursor);

// Collects the stub of a response that may come in several fragments over several pipe reads.
// Every fragment is checked before it is taken (24 + auth length <= fragment length <= the
// bytes held) and the whole answer is bounded, so a hostile fragment can neither loop nor
// grow without end.
class RpcResponseAssembler {
 public:
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

  // Takes the next bytes from the pipe; true once the last fragment is in.
  SmbResult<bool> add(ByteSpan bytes);
  const Bytes& stub() const { return stub_; }

 private:
  Bytes pending_;  // the start of a fragment whose end has not arrived yet
  Bytes stub_;
  std::size_t received_ = 0;
};

// The share names a NetrShareEnum level-1 stub lists: disk shares (temporary ones included)
// whose name is not empty and does not end in "$", in the server's order.
SmbResult<std::vector<std::string>> srvsvc_visible_shares(ByteSpan stub);

// Connects to IPC$, opens srvsvc, binds and enumerates; the pipe is closed again.
SmbTask<std::vector<std::string>> smb_enum_shares(SmbSession& session);

}  // namespace quillon::engine::smb
