#pragma once
// A scripted SMB 2.1 server on loopback for the replies Samba never sends on cue: data past
// what was asked, a file that ends before its size, messages answering no request, broken
// frames and malformed folder listings. It serves one file and one folder to an anonymous
// client (no signing), answering every request in the usual way unless the script's hook
// takes it over. Connections are served one after the other on a thread of the server's own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/smb/wire.hpp"

namespace quillon::test {

using engine::smb::Bytes;
using engine::smb::ByteSpan;

// One request as the server read it (the whole message, header included).
struct FakeSmbRequest {
  Bytes message;
  int connection = 0;  // 0 for the first connection, 1 for the next...
  std::uint16_t command() const;
  std::uint64_t message_id() const;
  ByteSpan body() const;
  // The READ fields.
  std::uint64_t read_offset() const;
  std::uint32_t read_length() const;
};

// What the server does instead of its usual answer.
struct FakeSmbAction {
  std::vector<Bytes> raw;  // written one after another, as they are (frames included)
  bool hang_up = false;    // the connection is closed afterwards
};

struct FakeSmbScript {
  Bytes file{};  // the content of every file the client opens
  // The output buffers of the QUERY_DIRECTORY replies, one per reply; then no more files.
  std::vector<Bytes> listing{};
  // Runs first for every request; none gives the usual answer.
  std::function<std::optional<FakeSmbAction>(const FakeSmbRequest&)> hook{};
  std::uint16_t credits = 64;  // granted by every usual reply
};

class FakeSmbServer {
 public:
  explicit FakeSmbServer(FakeSmbScript script);
  ~FakeSmbServer();
  FakeSmbServer(const FakeSmbServer&) = delete;
  FakeSmbServer& operator=(const FakeSmbServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The commands received so far, in order.
  std::vector<std::uint16_t> commands() const;

  // A reply message to `request`: its command, message id, the session and tree ids, the
  // credits granted, the status and the body.
  static Bytes reply(const FakeSmbRequest& request, std::uint32_t status, ByteSpan body,
                     std::uint16_t credits = 64);
  // The 4-byte length prefix before a message.
  static Bytes frame(ByteSpan message);
  // The body of an error reply.
  static Bytes error_body();
  // A READ reply body carrying `data` at the usual offset.
  static Bytes read_body(ByteSpan data, std::uint8_t data_offset = 80);
  // A NEGOTIATE reply body choosing `dialect` with these capabilities and limits.
  static Bytes negotiate_body(std::uint16_t dialect, std::uint32_t capabilities,
                              std::uint32_t max_read, std::uint32_t max_write);
  // A CHALLENGE_MESSAGE whose target info (just its end marker when whole) is `info_length`
  // bytes at `info_offset`.
  static Bytes ntlm_challenge(std::uint16_t info_length = 4, std::uint32_t info_offset = 56);
  // A SESSION_SETUP reply body carrying `token`, with the session flags.
  static Bytes session_setup_body(ByteSpan token, std::uint16_t session_flags = 0);
  // One FileDirectoryInformation entry; `next` is its NextEntryOffset.
  static Bytes directory_entry(std::u16string_view name, std::uint32_t next,
                               std::optional<std::uint32_t> name_length = std::nullopt);

 private:
  void serve();
  void serve_connection(int fd, int connection);
  std::optional<FakeSmbAction> answer(const FakeSmbRequest& request, std::size_t& listing_at);

  FakeSmbScript script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> commands_;
  std::thread thread_;
};

}  // namespace quillon::test
