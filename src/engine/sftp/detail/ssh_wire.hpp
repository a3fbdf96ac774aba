#pragma once
// The SSH wire encoding (RFC 4251 section 5) as key containers use it: big-endian uint32
// values and length-prefixed strings.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/secret.hpp"

namespace quillon::engine::sftp::detail {

// Reads values from a byte span; every read checks the remaining length and fails
// (nothing) rather than reading past the end.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::optional<std::uint32_t> u32() {
    if (data_.size() < 4) return std::nullopt;
    const std::uint32_t v = (std::uint32_t{data_[0]} << 24) | (std::uint32_t{data_[1]} << 16) |
                            (std::uint32_t{data_[2]} << 8) | std::uint32_t{data_[3]};
    data_ = data_.subspan(4);
    return v;
  }

  std::optional<std::span<const std::uint8_t>> string() {
    const auto length = u32();
    if (!length || *length > data_.size()) return std::nullopt;
    auto out = data_.first(*length);
    data_ = data_.subspan(*length);
    return out;
  }

  std::optional<std::span<const std::uint8_t>> raw(std::size_t n) {
    if (n > data_.size()) return std::nullopt;
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }

  std::size_t remaining() const { return data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
};

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends values to a wiped buffer.
class WireWriter {
 public:
  explicit WireWriter(SecretBytes& out) : out_(out) {}

  void u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 4);
  }
  void raw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void string(std::span<const std::uint8_t> bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    raw(bytes);
  }
  void string(std::string_view text) { string(as_bytes(text)); }

 private:
  SecretBytes& out_;
};

}  // namespace quillon::engine::sftp::detail

namespace quillon::engine::sftp::detail {

// Decodes standard Base64 with padding; white space (line breaks) is skipped. Nothing when
// the text is not valid Base64.
std::optional<SecretBytes> base64_decode(std::string_view text);

// The text of an unencrypted OpenSSH private key ("openssh-key-v1" container in its PEM
// armour) holding one key: its public-key blob, and the fields that follow the key type
// name in the private section (for Ed25519 the public key and the 64-byte secret key).
SecretString openssh_private_key_text(std::string_view algorithm,
                                      std::span<const std::uint8_t> public_blob,
                                      std::span<const std::uint8_t> key_fields,
                                      std::string_view comment);

inline constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
inline constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";
// The magic at the start of an OpenSSH private-key container, its NUL included.
inline constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};

}  // namespace quillon::engine::sftp::detail
