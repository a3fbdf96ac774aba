#pragma once
// The check of the server's host key after the key exchange: the key is described (type,
// fingerprints, key text, weak flag), looked up in the trust store, accepted at once when it
// is stored for the host and port, and otherwise put to the user, who may trust it for this
// run or save it.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "engine/context.hpp"
#include "engine/events.hpp"

namespace quillon::engine::sftp {

// A server key as the prompt and the trust store see it.
struct HostKeyDescription {
  std::string key_type;            // the name the key carries ("ssh-ed25519", "ssh-rsa", ...)
  std::string sha256_fingerprint;  // "SHA256:" and the digest in Base64 without padding
  std::string md5_fingerprint;     // 16 lower-case hex pairs joined by ":"
  std::string key_text;            // the public-key blob in Base64 with padding
  bool weak = false;               // DSA, or RSA with a modulus under 2048 bits
};

// Describes a key from the Base64 text of its public-key blob; the error says what is wrong
// with it.
std::expected<HostKeyDescription, std::string> describe_host_key(std::string_view key_base64);

// What the connect has to do about the server's key.
struct HostKeyAccepted {};  // stored for this host and port: go on without asking
struct HostKeyRefused {};   // the key cannot be read (already logged): end the connect
struct HostKeyRequest {     // unknown or changed: ask the user
  std::string key_type;
  std::string key_text;
  HostKeyPrompt prompt;
};
using HostKeyCheck = std::variant<HostKeyAccepted, HostKeyRefused, HostKeyRequest>;

// Checks the server's key (its Base64 blob, or the error of reading it) against the trust
// store for host and port. Logs "Could not decode the server's host key: " for a key that
// cannot be read and "Server identity has changed: ..." for a changed key.
HostKeyCheck sftp_check_server_key(const CommandContext& ctx, std::string_view host,
                                   std::uint16_t port,
                                   const std::expected<std::string, std::string>& key_base64);

// Asks the user about the key; a key the user trusts is recorded in the trust store (saved
// when the user asked for it, else for this run). True: trusted.
boost::asio::awaitable<bool> sftp_answer_host_key_request(const CommandContext& ctx,
                                                          std::string_view host,
                                                          std::uint16_t port,
                                                          const HostKeyRequest& request);

}  // namespace quillon::engine::sftp
