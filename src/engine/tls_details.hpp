#pragma once
// A TLS session and its certificate chain as the window shows them: carried by the TLS
// session event and by the certificate prompt. Plain values, no TLS library types.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::engine {

// One (attribute, value) pair of a distinguished name, e.g. ("commonName", "ftp.example.com").
using NameAttribute = std::pair<std::string, std::string>;

// One certificate of a chain.
struct CertificateInfo {
  std::vector<std::uint8_t> der;         // the certificate as received
  std::vector<NameAttribute> subject;    // in certificate order
  std::vector<NameAttribute> issuer;     // in certificate order
  std::vector<std::string> other_names;  // subject alternative names
  std::string serial;                    // lower-case hex pairs joined by ":"
  std::string signature_algorithm;       // e.g. "sha256WithRSAEncryption"
  std::string key_algorithm;             // e.g. "rsaEncryption", "id-ecPublicKey"
  std::string sha1;                      // upper-case hex pairs joined by ":" (59 chars)
  std::string sha256;                    // upper-case hex pairs joined by ":" (95 chars)
  std::int32_t key_bits = 0;
  std::optional<std::chrono::sys_seconds> not_before;
  std::optional<std::chrono::sys_seconds> not_after;
  bool self_signed = false;

  bool operator==(const CertificateInfo&) const = default;
};

// A finished TLS session.
struct TlsDetails {
  std::string host;
  std::string protocol;                       // "TLS 1.2" or "TLS 1.3"; empty when none
  std::string key_exchange;                   // "X25519", "secp256r1", "secp384r1"; empty when none
  std::string cipher;                         // e.g. "TLS13_AES_256_GCM_SHA384"; empty when none
  std::string mac;                            // "AEAD" when cipher is set, else empty
  std::string application_protocol;           // ALPN result; empty when none
  std::vector<CertificateInfo> certificates;  // the recorded chain, end entity first
  std::uint16_t port = 0;
  bool system_trusted = false;  // the chain verified against the system roots
  bool name_mismatch = false;   // the certificate does not name the host

  bool operator==(const TlsDetails&) const = default;
};

}  // namespace quillon::engine
