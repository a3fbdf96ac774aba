#pragma once
// The trust store: TLS certificates the user accepted, hosts allowed without TLS, SSH host keys
// (known_hosts) and the FTP TLS-resumption choices, each decided permanently (trustedcerts.xml
// and known_hosts in the settings folder) or for this run only. One store per run, shared by
// reference counting between the window and every engine session; internally locked.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/options.hpp"

namespace quillon::storage {

// One accepted certificate.
struct TrustedCert {
  std::vector<std::uint8_t> data;  // DER
  std::string host;                // as connected to; compared ignoring ASCII case
  std::int64_t activation = 0;     // notBefore, seconds since 1970 UTC; 0 when unparsable
  std::int64_t expiration = 0;     // notAfter, likewise
  std::uint16_t port = 0;
  bool trust_sans = false;  // also every host name the certificate itself is valid for

  friend bool operator==(const TrustedCert&, const TrustedCert&) = default;
};

struct InsecureHost {
  std::string host;  // compared ignoring ASCII case
  std::uint16_t port = 0;

  friend bool operator==(const InsecureHost&, const InsecureHost&) = default;
};

struct KnownHostKey {
  std::string host;      // compared ignoring ASCII case
  std::string key_type;  // "ssh-ed25519", ...; compared exactly
  std::string key;       // the public key in Base64; compared exactly
  std::uint16_t port = 22;

  friend bool operator==(const KnownHostKey&, const KnownHostKey&) = default;
};

// One set of decisions.
struct TrustLists {
  std::vector<TrustedCert> certificates;
  std::vector<InsecureHost> insecure_hosts;
  std::vector<KnownHostKey> known_hosts;
  // (host with ASCII letters lowered, port) to whether the server resumed TLS sessions.
  std::map<std::pair<std::string, std::uint16_t>, bool> ftp_resumption;
};

enum class HostKeyStatus : std::uint8_t { Differs = 0, Matches = 1, NoKey = 2 };

// The nine operations through which engine sessions and the window reach the store.
class TrustStoreOps {
 public:
  virtual ~TrustStoreOps() = default;

  // A saved, else a session entry with the same DER and port, and the same host (or any host
  // when the entry trusts the certificate's own names and `name_matches` is true).
  virtual bool is_trusted(std::string_view host, std::uint16_t port,
                          std::span<const std::uint8_t> der, bool name_matches) const = 0;
  // Replaces the entry of the host and port (a permanent one also the session one, as a host
  // key); a permanent one writes trustedcerts.xml.
  virtual void trust(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> der,
                     bool trust_sans, bool permanent) = 0;
  virtual bool is_insecure_host(std::string_view host, std::uint16_t port) const = 0;
  virtual void add_insecure_host(std::string_view host, std::uint16_t port, bool permanent) = 0;
  virtual HostKeyStatus check_host_key(std::string_view host, std::uint16_t port,
                                       std::string_view key_type, std::string_view key) const = 0;
  // A permanent key also replaces a session key of the same type and writes known_hosts.
  virtual void set_known_host(std::string_view host, std::uint16_t port, std::string_view key_type,
                              std::string_view key, bool permanent) = 0;
  // The key types known for the host and port: session entries first, then saved ones.
  virtual std::vector<std::string> known_key_types(std::string_view host,
                                                   std::uint16_t port) const = 0;
  virtual std::optional<bool> ftp_resumption(std::string_view host, std::uint16_t port) const = 0;
  // Writes trustedcerts.xml when the value is new or changed.
  virtual void set_ftp_resumption(std::string_view host, std::uint16_t port, bool value) = 0;
};

class TrustStore final : public TrustStoreOps {
 public:
  TrustStore(core::OptionsPtr options, std::filesystem::path settings_dir);

  bool is_trusted(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> der,
                  bool name_matches) const override;
  void trust(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> der,
             bool trust_sans, bool permanent) override;
  bool is_insecure_host(std::string_view host, std::uint16_t port) const override;
  void add_insecure_host(std::string_view host, std::uint16_t port, bool permanent) override;
  HostKeyStatus check_host_key(std::string_view host, std::uint16_t port, std::string_view key_type,
                               std::string_view key) const override;
  void set_known_host(std::string_view host, std::uint16_t port, std::string_view key_type,
                      std::string_view key, bool permanent) override;
  std::vector<std::string> known_key_types(std::string_view host,
                                           std::uint16_t port) const override;
  std::optional<bool> ftp_resumption(std::string_view host, std::uint16_t port) const override;
  void set_ftp_resumption(std::string_view host, std::uint16_t port, bool value) override;

  const std::filesystem::path& settings_dir() const { return settings_dir_; }
  std::filesystem::path trusted_certs_path() const { return settings_dir_ / "trustedcerts.xml"; }
  std::filesystem::path known_hosts_path() const { return settings_dir_ / "known_hosts"; }

 private:
  friend std::expected<void, std::string> trusted_certs_load(TrustStore& store);
  friend std::expected<void, std::string> trusted_certs_save(TrustStore& store);
  friend std::expected<void, std::string> known_hosts_save(TrustStore& store);
  friend std::vector<TrustedCert> trust_store_list(const TrustStore& store);
  friend std::expected<void, std::string> trust_store_clear(TrustStore& store);

  core::OptionsPtr options_;
  std::filesystem::path settings_dir_;
  mutable std::mutex saved_lock_;
  TrustLists saved_;
  mutable std::mutex session_lock_;
  TrustLists session_;
};

// A store in the settings folder (resolve_config_dir), all lists empty.
std::shared_ptr<TrustStore> trust_store_new(core::OptionsPtr options);
// Reads trustedcerts.xml and known_hosts into the permanent lists; the load error's text on
// failure (the store then stays as it was).
std::expected<void, std::string> trusted_certs_load(TrustStore& store);
// Writes trustedcerts.xml (nothing under "Kiosk mode" 2).
std::expected<void, std::string> trusted_certs_save(TrustStore& store);
// Writes known_hosts through the same crash-safe sequence (nothing under "Kiosk mode" 2).
std::expected<void, std::string> known_hosts_save(TrustStore& store);
// A copy of the permanent certificates.
std::vector<TrustedCert> trust_store_list(const TrustStore& store);
// Forgets every decision and writes both files; the first error's text.
std::expected<void, std::string> trust_store_clear(TrustStore& store);

// notBefore and notAfter of a DER certificate in seconds since 1970 UTC; (0, 0) when it does not
// parse.
std::pair<std::int64_t, std::int64_t> cert_validity_times(std::span<const std::uint8_t> der);
bool cert_entry_matches(std::span<const TrustedCert> list, std::string_view host,
                        std::uint16_t port, std::span<const std::uint8_t> der, bool name_matches);

// The known_hosts text of a list of keys, and the keys of a known_hosts text.
std::string known_hosts_format(std::span<const KnownHostKey> keys);
std::vector<KnownHostKey> known_hosts_parse(std::string_view text);

}  // namespace quillon::storage
