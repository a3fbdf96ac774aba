#pragma once
// The TLS client set-up of FTP over TLS: one configuration per upgraded control connection
// (suites, groups, versions, a verifier that records the server's chain and pins the
// accepted certificate, and a session store the data connections resume from), plus the
// certificate texts and checks that decide whether the user must be asked.
//
// OpenSSL stays behind forward declarations; tls_upgrade.hpp holds the Asio side.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "engine/tls_details.hpp"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;
struct x509_store_st;

namespace quillon::engine {

using DerBytes = std::vector<std::uint8_t>;

// The text a pinned verifier refuses a different certificate with.
inline constexpr std::string_view kCertificateDiffersText =
    "Certificate differs from the control connection's certificate";

// The server name of a connection: a DNS name, or an IPv4 or IPv6 address.
struct TlsServerName {
  std::string text;
  bool is_address = false;
};

// The host text as a server name: an IP address literal, else a valid DNS name; none for
// anything else (spaces, empty labels, a numeric last label, ...).
std::optional<TlsServerName> parse_tls_server_name(std::string_view host);

// Takes the place of the library's certificate verification. It judges nothing by itself:
// it records the chain of every handshake and, once a certificate is pinned, refuses any
// other end-entity certificate. The handshake signatures are still checked by the library.
class RecordingVerifier {
 public:
  // Records [end_entity, intermediates...]; accepts unless a pinned certificate differs.
  std::expected<void, std::string> check_server_certificate(
      std::span<const std::uint8_t> end_entity, std::span<const DerBytes> intermediates);

  // A copy of the chain of the most recent handshake (end entity first); empty before one
  // reached certificate verification.
  std::vector<DerBytes> chain() const;
  std::optional<DerBytes> pinned() const;
  void set_pinned(DerBytes end_entity);

 private:
  mutable std::mutex chain_lock_;
  std::vector<DerBytes> chain_;
  mutable std::mutex pinned_lock_;
  std::optional<DerBytes> pinned_;
};

// The client session cache of one configuration: room for 4 servers, one TLS 1.2 session
// and up to 8 TLS 1.3 tickets each. `offered` turns true whenever a handshake is handed a
// stored session; only the FTP backend clears it.
class SessionStore {
 public:
  static constexpr std::size_t kServers = 4;
  static constexpr std::size_t kTicketsPerServer = 8;

  SessionStore() = default;
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  bool offered() const { return offered_.load(); }
  void clear_offered() { offered_.store(false); }

  // Library hooks. store() takes over the caller's reference to the session.
  void store(const std::string& server, ssl_session_st* session);
  // The newest TLS 1.3 ticket when one is kept (taken: used once, except the last one, which
  // is lent as a copy and kept until a fresher one arrives), else the TLS 1.2 session (kept)
  // when TLS 1.2 may be used; a new reference for the caller, or null. Sessions the library
  // marked as not resumable are dropped on the way. The library hook stores copies, so a
  // connection cut later cannot spoil a kept session.
  ssl_session_st* fetch(const std::string& server, bool tls12_allowed);

 private:
  struct Entry {
    std::string server;
    ssl_session_st* tls12 = nullptr;
    std::deque<ssl_session_st*> tls13;
  };
  static void release(Entry& entry);
  Entry& entry_for(const std::string& server);

  std::mutex lock_;
  std::list<Entry> entries_;  // most recently used first
  std::atomic<bool> offered_{false};
};

// The library's client configuration (an SSL_CTX), shared by a control connection and its
// data connections.
class TlsClientConfig {
 public:
  explicit TlsClientConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;
  ssl_ctx_st* native() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};

// One per upgraded control connection; its data connections are secured with the same one.
struct TlsSetup {
  std::string host;
  TlsServerName server_name;
  std::shared_ptr<TlsClientConfig> config;
  std::shared_ptr<RecordingVerifier> verifier;  // the one the configuration uses
  std::shared_ptr<SessionStore> session_store;  // the one the configuration uses
  std::uint16_t port = 0;
};

// A new configuration: the nine AEAD suites, groups X25519, secp256r1, secp384r1, TLS 1.2
// and 1.3 (1.3 only when option "Minimum TLS Version" is 2 or more), a new verifier and a
// new session store. Fails with "Invalid host name " and the host, or the library's text
// when it refuses the versions.
std::expected<TlsSetup, std::string> build_tls_client_config(const core::Options& options,
                                                             std::string_view host,
                                                             std::uint16_t port);

// The nine AEAD suites, the three groups, TLS 1.2 (unless tls13_only) and 1.3, no
// renegotiation and no compression, applied to a library configuration: what every TLS
// client of the program uses (the cloud HTTP client's too). The library's text when refused.
std::expected<void, std::string> apply_tls_client_crypto(ssl_ctx_st* ctx, bool tls13_only);
// The names of the nine suites as the window lists them, in the order they are offered.
std::vector<std::string_view> tls_offered_suite_names();
// The text of the library's most recent error; the error queue is cleared.
std::string tls_library_error_text();

// A new client connection (SSL) for a handshake with the setup: server name indication for
// DNS names, and a stored session offered for resumption when there is one. The caller owns
// it (the TLS stream takes it over).
ssl_st* new_tls_connection(const TlsSetup& setup);

// The error text of a failed handshake on a connection made by new_tls_connection: the
// pinned verifier's refusal as "unexpected error: " and its text, else the library's text.
std::string tls_handshake_error_text(const ssl_st* connection, std::string_view library_text);

// The texts the window shows of one certificate; never fails (an unreadable blob gives
// fingerprints only).
CertificateInfo certificate_info_from_der(std::span<const std::uint8_t> der);

// Whether the certificate names the host: addresses against the address entries of the
// alternative names; names in ASCII lower case against the alternative names, or the
// common names when there are none, with "*." matching exactly one label.
bool certificate_matches_host(const CertificateInfo& info, std::string_view host);

struct SystemTrust {
  bool system_trusted = false;
  bool name_mismatch = false;
};
// Verifies the chain against the shared root set (now, no revocation): verified gives
// (true, false), failing only on the name gives (true, true), anything else gives
// (false, not certificate_matches_host).
SystemTrust verify_with_system_roots(std::span<const DerBytes> chain,
                                     const TlsServerName& server_name, std::string_view host,
                                     const CertificateInfo& end_entity_info);

// The TLS session event's record from a finished connection.
TlsDetails build_tls_details(const ssl_st* connection, std::string host, std::uint16_t port,
                             std::vector<CertificateInfo> infos, bool system_trusted,
                             bool name_mismatch);

// The process's root set, built on first use and kept for the whole run: the PEM
// certificates of the file named by SSL_CERT_FILE and of every file in the folder named by
// SSL_CERT_DIR when either is set, else the system store (OpenSSL's default file, on Debian
// ca-certificates' bundle, or failing that every file of the default folder). Shared with
// the HTTP client (SSL_CTX_set1_cert_store); never freed.
x509_store_st* shared_root_store();

}  // namespace quillon::engine
