/*
 * Makes TLS client connections on OpenSSL and describes the certificates that servers present.
 * build_tls_client_config puts the cipher policy, a RecordingVerifier and a SessionStore on one
 * SSL_CTX, and new_tls_connection creates connections from that setup, offering a stored session
 * when there is one. During a handshake OpenSSL calls back into verify_chain, which records the
 * chain and compares it with a pinned certificate, and into new_session, which files sessions
 * under the server's name. Whether the system's roots vouch for the chain is a separate question,
 * answered by verify_with_system_roots. OpenSSL's per-thread error queue is emptied after most
 * library work, because leftover entries would distort the result of a later SSL_get_error.
 */
#include "engine/net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/net/root_certificates.hpp"

namespace quillon::engine {

namespace {

// The suites in order of preference: OpenSSL's name and the name the window shows.
struct Suite {
  const char* openssl;
  const char* display;
};
// Kept apart from the TLS 1.2 table because OpenSSL configures the two through different calls.
// The display names differ from the standard ones by their TLS13_ prefix, so they cannot come from
// the library.
constexpr Suite kTls13Suites[] = {
    {"TLS_AES_256_GCM_SHA384", "TLS13_AES_256_GCM_SHA384"},
    {"TLS_AES_128_GCM_SHA256", "TLS13_AES_128_GCM_SHA256"},
    {"TLS_CHACHA20_POLY1305_SHA256", "TLS13_CHACHA20_POLY1305_SHA256"},
};
// These suites are all AEAD ciphers, as are those for TLS 1.3; build_tls_details relies on that
// when it reports the MAC as "AEAD". Adding a CBC suite here would make that text wrong.
constexpr Suite kTls12Suites[] = {
    {"ECDHE-ECDSA-AES256-GCM-SHA384", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {"ECDHE-ECDSA-AES128-GCM-SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {"ECDHE-RSA-AES256-GCM-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {"ECDHE-RSA-AES128-GCM-SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {"ECDHE-RSA-CHACHA20-POLY1305", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
};
// Colon-separated, as OpenSSL expects. negotiated_group_name holds a fixed display name for these
// three, so a new group needs an entry there too.
constexpr const char* kGroups = "X25519:P-256:P-384";

// Joins the OpenSSL names with colons and no trailing separator, the list form both cipher setters
// take.
std::string join_suites(std::span<const Suite> suites) {
  std::string out;
  for (const auto& s : suites) {
    if (!out.empty()) out += ':';
    out += s.openssl;
  }
  return out;
}

// Two digits per byte with colons between: the bytes 0x0A 0xFF give "0A:FF" in upper case. Empty
// input gives an empty string.
std::string hex_pairs(std::span<const std::uint8_t> bytes, bool upper) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ':';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

// Hashes the complete DER encoding of the certificate. A digest that could not be computed arrives
// empty and yields an empty text.
std::string fingerprint(crypto::DigestAlgorithm algorithm, std::span<const std::uint8_t> der) {
  const crypto::Bytes digest = crypto::digest(algorithm, der);
  if (digest.empty()) return {};
  return hex_pairs(digest, true);
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Null when the bytes do not parse. d2i_X509 moves the pointer it is given, so it gets a local
// copy; bytes left over after the certificate are not examined.
X509Ptr parse_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert;
}

// Encodes in two passes: the first call, with a null target, returns the length, the second
// writes. The second call advances its pointer, hence the separate variable. Empty on failure.
DerBytes to_der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  DerBytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// The registered name of an object identifier, else its dotted form.
std::string object_name(const ASN1_OBJECT* obj) {
  // The long name comes first, so the common name attribute reads "commonName";
  // certificate_matches_host compares against exactly that text.
  int nid = OBJ_obj2nid(obj);
  if (nid != NID_undef) {
    if (const char* ln = OBJ_nid2ln(nid)) return ln;
    if (const char* sn = OBJ_nid2sn(nid)) return sn;
  }
  char buf[128];
  // The return value is the full length of the text, which may exceed the buffer, so it is capped
  // at the 127 characters that fit before the terminator.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0
             ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1))
             : std::string();
}

// A view into the ASN.1 string, valid while its owner lives. The length is explicit, so embedded
// zero bytes are kept and do not cut the text short.
std::span<const std::uint8_t> string_bytes(const ASN1_STRING* s) {
  return {ASN1_STRING_get0_data(s), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Keeps the attributes in the order of the encoded name. The four string types handled as text are
// copied when they are valid UTF-8; other types, and invalid text, appear as hex pairs, so the
// value is printable either way.
std::vector<NameAttribute> name_attributes(const X509_NAME* name) {
  std::vector<NameAttribute> out;
  if (name == nullptr) return out;
  int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    auto bytes = string_bytes(data);
    std::string value;
    switch (ASN1_STRING_type(data)) {
      case V_ASN1_UTF8STRING:
      case V_ASN1_NUMERICSTRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_IA5STRING:
        if (core::is_valid_utf8(as_text(bytes))) {
          value = std::string(as_text(bytes));
          break;
        }
        // Reached when the bytes are not valid UTF-8: they are shown as hex, like an unsupported
        // string type.
        [[fallthrough]];
      default:
        value = hex_pairs(bytes, true);
    }
    out.emplace_back(object_name(X509_NAME_ENTRY_get_object(entry)), std::move(value));
  }
  return out;
}

// One DER element: its content (after tag and length), or none when malformed.
std::optional<std::span<const std::uint8_t>> der_content(std::span<const std::uint8_t> der) {
  // The shortest element is one tag byte and one length byte. The tag is taken to be a single byte
  // and is not checked.
  if (der.size() < 2) return std::nullopt;
  std::size_t pos = 1;
  std::size_t len = der[pos++];
  // Long form: the low seven bits give the number of length bytes. For 82 01 0A, n is 2 and len
  // becomes 0x010A, or 266. A count of zero is the indefinite form, which DER forbids, and a count
  // above the size of size_t would overflow len.
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    if (n == 0 || n > sizeof(std::size_t) || pos + n > der.size()) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | der[pos++];
  }
  // Comparing with the bytes that remain avoids the overflow that pos + len could suffer with a
  // huge length. Bytes behind the element are ignored, which lets key_bits read the first member
  // of a sequence.
  if (len > der.size() - pos) return std::nullopt;
  return der.subspan(pos, len);
}

// Encodes the serial as a DER INTEGER and strips tag and length, so the text shows the content
// bytes as they are encoded: a serial of 255 reads "00:ff", with the zero byte that keeps it
// positive.
std::string serial_text(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  int len = i2d_ASN1_INTEGER(serial, nullptr);
  if (len <= 0) return {};
  DerBytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_ASN1_INTEGER(serial, &p);
  auto content = der_content(der);
  return content ? hex_pairs(*content, false) : std::string();
}

// Derives the size from the raw public key bytes, without decoding the key through the library.
// Zero means that the size is unknown or the key is malformed.
std::int32_t key_bits(int nid, std::span<const std::uint8_t> key) {
  auto n = static_cast<std::int32_t>(key.size());
  switch (nid) {
    case NID_rsaEncryption: {
      // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
      auto seq = der_content(key);
      if (!seq) return 0;
      auto modulus = der_content(*seq);
      // A set top bit would make the modulus negative, so it is rejected along with an empty one.
      if (!modulus || modulus->empty() || ((*modulus)[0] & 0x80) != 0) return 0;
      // A 2048-bit modulus takes 257 content bytes, the first being the zero that keeps it
      // positive: 8 * 256 = 2048.
      return 8 * static_cast<std::int32_t>(modulus->size() - 1);
    }
    case NID_X9_62_id_ecPublicKey:
      if (key.empty()) return 0;
      // An uncompressed point is a 4 followed by both coordinates: 65 bytes for P-256, and 4 * 64
      // = 256.
      if (key[0] == 4) return 4 * (n - 1);
      // A compressed point carries one coordinate after its marker byte: 33 bytes for P-256, and 8
      // * 32 = 256.
      if (key[0] == 2 || key[0] == 3) return 8 * (n - 1);
      return 0;
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
      return 0;
    default:  // DSA, GOST R 34.10-2001, Ed25519 and the rest
      return 8 * n;
  }
}

std::optional<std::chrono::sys_seconds> utc_time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the broken-down time as UTC. mktime would apply the local time zone and shift the
  // validity dates.
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

// The byte count selects the family: 4 for IPv4, 16 for IPv6. Other lengths give none and the
// entry is left out.
std::optional<std::string> ip_text(const ASN1_OCTET_STRING* ip) {
  auto bytes = string_bytes(ip);
  char buf[INET6_ADDRSTRLEN];
  if (bytes.size() == 4 && inet_ntop(AF_INET, bytes.data(), buf, sizeof buf)) return buf;
  if (bytes.size() == 16 && inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf)) return buf;
  return std::nullopt;
}

// Lists mail addresses, DNS names, URIs and IP addresses in certificate order and skips the other
// kinds. An empty result matters to certificate_matches_host, which then falls back to the
// subject's common name.
std::vector<std::string> alternative_names(X509* cert) {
  std::vector<std::string> out;
  int crit = 0;
  // Null both when the extension is missing and when it occurs more than once.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr));
  ERR_clear_error();
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    switch (gn->type) {
      case GEN_EMAIL:
      case GEN_DNS:
      case GEN_URI:
        // The field is declared as ASCII, but the certificate may hold arbitrary bytes, so the
        // text is repaired to valid UTF-8.
        out.push_back(core::utf8_repair(as_text(string_bytes(gn->d.ia5))));
        break;
      case GEN_IPADD:
        if (auto text = ip_text(gn->d.iPAddress)) out.push_back(std::move(*text));
        break;
      default:
        break;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Compares the encoded bytes, so names that differ merely in letter case or string type count as
// different. The encodings belong to the names and are not freed here.
bool same_der_name(const X509_NAME* a, const X509_NAME* b) {
  const unsigned char *da = nullptr, *db = nullptr;
  std::size_t la = 0, lb = 0;
  if (X509_NAME_get0_der(const_cast<X509_NAME*>(a), &da, &la) != 1 ||
      X509_NAME_get0_der(const_cast<X509_NAME*>(b), &db, &lb) != 1) {
    return false;
  }
  return la == lb && std::equal(da, da + la, db);
}

enum class AddressFamily { None, V4, V6 };
struct Address {
  AddressFamily family = AddressFamily::None;
  // An IPv4 address fills the first four bytes and leaves the rest zero, so two addresses of one
  // family can be compared as whole arrays.
  std::array<std::uint8_t, 16> bytes{};
};

Address parse_address(std::string_view text) {
  Address a;
  std::string s(text);
  if (s.find('\0') != std::string::npos) return a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AddressFamily::V4;
  } else if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AddressFamily::V6;
  }
  return a;
}

// Checks the form of a host name without looking it up: labels of 1 to 63 letters, digits, hyphens
// or underscores, no hyphen at either end, 253 characters in total. One trailing dot is accepted,
// so "example.com." passes while "a..b" fails on its empty label.
bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (true) {
    auto dot = name.find('.');
    // Without a dot, find returns npos and substr takes the whole remainder as the last label.
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // A name whose last label is all digits would read as an address.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What an SSL_CTX owns besides itself: the verifier and the session store stay alive as
// long as any connection made from the configuration.
struct ConfigHooks {
  std::shared_ptr<RecordingVerifier> verifier;
  std::shared_ptr<SessionStore> sessions;
  // Handed to SessionStore::fetch, so that a configuration limited to TLS 1.3 is not offered a TLS
  // 1.2 session.
  bool tls12_allowed = true;
};

// OpenSSL runs this when the SSL_CTX is finally freed. Each connection holds a reference to its
// SSL_CTX, so the hooks outlive the callbacks that use them.
void free_hooks(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ConfigHooks*>(ptr);
}
void free_string(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

// The slot is registered once, on first use; the static initialiser makes that thread-safe.
// Registering again per call would hand out a different slot and lose the stored pointer.
int ctx_hooks_index() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, free_hooks);
  return index;
}
int ssl_server_key_index() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, free_string);
  return index;
}

ConfigHooks* hooks_of(SSL_CTX* ctx) {
  return static_cast<ConfigHooks*>(SSL_CTX_get_ex_data(ctx, ctx_hooks_index()));
}

// Takes the place of OpenSSL's own chain check: the result is 1 to go on with the handshake and 0
// to abort it. A missing leaf is passed on as an empty certificate.
int verify_chain(X509_STORE_CTX* store_ctx, void* arg) {
  auto* hooks = static_cast<ConfigHooks*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store_ctx);
  DerBytes end_entity = leaf ? to_der(leaf) : DerBytes{};
  std::vector<DerBytes> intermediates;
  // The presented stack starts with the end-entity certificate itself.
  for (int i = 1; presented != nullptr && i < sk_X509_num(presented); ++i) {
    intermediates.push_back(to_der(sk_X509_value(presented, i)));
  }
  if (hooks->verifier->check_server_certificate(end_entity, intermediates)) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }
  // This error code is the signal by which tls_handshake_error_text recognises a refused
  // certificate.
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Called by OpenSSL for a new session, which under TLS 1.3 happens when a ticket is read after the
// handshake. The connection carries its server name as ex data, and without that name there is
// nothing to file the session under.
int new_session(SSL* ssl, SSL_SESSION* session) {
  auto* hooks = hooks_of(SSL_get_SSL_CTX(ssl));
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, ssl_server_key_index()));
  if (hooks == nullptr || key == nullptr) return 0;
  // The store keeps a copy of its own: the library marks the connection's session as spent
  // when that connection ends without a close_notify (a cut transfer), which would otherwise
  // spoil the ticket for every later data connection.
  SSL_SESSION* own = SSL_SESSION_dup(session);
  if (own == nullptr) return 0;
  hooks->sessions->store(*key, own);
  return 0;  // the library keeps its own reference
}

// Uses fixed names for the offered groups, since OpenSSL's short name for P-256 is "prime256v1"
// and not "secp256r1". Empty when no group was negotiated.
std::string negotiated_group_name(SSL* ssl) {
  int nid = SSL_get_negotiated_group(ssl);
  switch (nid) {
    case NID_undef:
      return {};
    case NID_X25519:
      return "X25519";
    case NID_X9_62_prime256v1:
      return "secp256r1";
    case NID_secp384r1:
      return "secp384r1";
    default: {
      const char* sn = OBJ_nid2sn(nid & ~TLSEXT_nid_unknown);
      return sn ? sn : std::string();
    }
  }
}

// Looks the cipher up in the two tables so the details match the offered list, then falls back to
// the standard name and finally to OpenSSL's own.
std::string suite_display_name(const SSL_CIPHER* cipher) {
  if (cipher == nullptr) return {};
  std::string_view name = SSL_CIPHER_get_name(cipher);
  for (const auto& s : kTls13Suites) {
    if (name == s.openssl) return s.display;
  }
  for (const auto& s : kTls12Suites) {
    if (name == s.openssl) return s.display;
  }
  const char* standard = SSL_CIPHER_standard_name(cipher);
  return standard ? standard : std::string(name);
}

// Adds every PEM certificate the source holds, and frees it.
void add_pem_bio(X509_STORE* store, BIO* bio) {
  if (bio == nullptr) {
    ERR_clear_error();
    return;
  }
  while (true) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Null means the end of the data or an entry that does not parse; both end the loop, and
    // certificates added before it stay in the store.
    if (cert == nullptr) break;
    X509_STORE_add_cert(store, cert);  // a duplicate is refused, harmlessly
    // The store took a reference of its own, so the one from reading is dropped here.
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
}

void add_pem_file(X509_STORE* store, const std::filesystem::path& path) {
  add_pem_bio(store, BIO_new_file(path.c_str(), "r"));
}

// Uses the non-throwing forms throughout: a missing or unreadable folder adds nothing, and an
// error on the way ends the walk with what was loaded so far. Links to files count as regular
// files, so a certificate reached under several names is read again and refused as a duplicate.
void add_pem_folder(X509_STORE* store, const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) add_pem_file(store, it->path());
  }
}

std::size_t certificate_count(X509_STORE* store) {
  return static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

}  // namespace

// The views point at string literals and stay valid for the life of the program.
std::vector<std::string_view> tls_offered_suite_names() {
  std::vector<std::string_view> names;
  for (const Suite& suite : kTls13Suites) names.emplace_back(suite.display);
  for (const Suite& suite : kTls12Suites) names.emplace_back(suite.display);
  return names;
}

// The caller owns the returned store; null means that it could not be allocated. Sources are tried
// in order: the environment's file and folder, then the system file, then the system folder, then
// the built-in roots.
X509_STORE* root_store_new(const std::filesystem::path& system_file,
                           const std::filesystem::path& system_dir) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  // A variable that is set but empty counts as unset, so it does not replace the system's store.
  bool file_set = file != nullptr && *file != '\0';
  bool dir_set = dir != nullptr && *dir != '\0';
  if (file_set || dir_set) {
    // What the environment names replaces the system's store, even when it holds nothing.
    if (file_set) add_pem_file(store, file);
    if (dir_set) add_pem_folder(store, dir);
    return store;
  }
  std::error_code ec;
  const bool has_file = std::filesystem::is_regular_file(system_file, ec);
  if (has_file) add_pem_file(store, system_file);
  // The folder is read when the file yielded no certificate, which spares a second load of the
  // same roots on systems that ship both forms.
  if (certificate_count(store) == 0) add_pem_folder(store, system_dir);
  // A store the administrator emptied is a store: the roots built in stand only for a system
  // that has none at all.
  if (!has_file && certificate_count(store) == 0) {
    for (std::string_view pem : builtin_root_certificates()) {
      add_pem_bio(store, BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    }
  }
  return store;
}

X509_STORE* root_store_new() {
  return root_store_new(X509_get_default_cert_file(), X509_get_default_cert_dir());
}

namespace {

// Works on the parsed certificate for a chain that has been verified. The flags ignore the
// subject's common name and refuse partial wildcards such as "w*.example.com". The library also
// returns negative values for errors, so a match is exactly 1.
bool check_name(X509* leaf, const TlsServerName& name) {
  int r = name.is_address ? X509_check_ip_asc(leaf, name.text.c_str(), 0)
                          : X509_check_host(leaf, name.text.data(), name.text.size(),
                                            X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                                X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                            nullptr);
  ERR_clear_error();
  return r == 1;
}

}  // namespace

// ---- server names -------------------------------------------------------------------------

std::optional<TlsServerName> parse_tls_server_name(std::string_view host) {
  // Addresses are tested first because is_address later decides between an IP check and a host
  // check, and whether the name is sent to the server. A bracketed "[::1]" is neither form and
  // gives none.
  if (parse_address(host).family != AddressFamily::None)
    return TlsServerName{std::string(host), true};
  if (valid_dns_name(host)) return TlsServerName{std::string(host), false};
  return std::nullopt;
}

// ---- RecordingVerifier --------------------------------------------------------------------

std::expected<void, std::string> RecordingVerifier::check_server_certificate(
    std::span<const std::uint8_t> end_entity, std::span<const DerBytes> intermediates) {
  {
    // The chain is recorded before the pin is compared, so a refused certificate can still be
    // fetched through chain() and shown. The two locks are held one after the other, not nested,
    // which rules out a deadlock between them.
    std::lock_guard lock(chain_lock_);
    chain_.clear();
    chain_.emplace_back(end_entity.begin(), end_entity.end());
    chain_.insert(chain_.end(), intermediates.begin(), intermediates.end());
  }
  std::lock_guard lock(pinned_lock_);
  // Without a pin, whatever chain arrives is accepted at this stage. With one, the end-entity
  // certificate must be identical byte for byte; the intermediates are not compared.
  if (!pinned_ ||
      std::equal(pinned_->begin(), pinned_->end(), end_entity.begin(), end_entity.end())) {
    return {};
  }
  return std::unexpected(std::string(kCertificateDiffersText));
}

// Returns a copy, since the next handshake on the same configuration overwrites the recorded
// chain.
std::vector<DerBytes> RecordingVerifier::chain() const {
  std::lock_guard lock(chain_lock_);
  return chain_;
}

std::optional<DerBytes> RecordingVerifier::pinned() const {
  std::lock_guard lock(pinned_lock_);
  return pinned_;
}

// From here on, handshakes that share this verifier must present the same end-entity certificate.
void RecordingVerifier::set_pinned(DerBytes end_entity) {
  std::lock_guard lock(pinned_lock_);
  pinned_ = std::move(end_entity);
}

// ---- SessionStore -------------------------------------------------------------------------

SessionStore::~SessionStore() {
  for (auto& e : entries_) release(e);
}

// Frees the sessions but leaves the entry in the list. It takes no lock itself: store reaches it
// with lock_ held, through entry_for.
void SessionStore::release(Entry& entry) {
  if (entry.tls12) SSL_SESSION_free(entry.tls12);
  entry.tls12 = nullptr;
  for (auto* s : entry.tls13) SSL_SESSION_free(s);
  entry.tls13.clear();
}

// The caller must hold lock_. The list runs from the most to the least recently stored server:
// with A, B, C, storing for C gives C, A, B. A new server in a full list pushes out the last entry
// together with its sessions.
SessionStore::Entry& SessionStore::entry_for(const std::string& server) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.server == server; });
  if (it != entries_.end()) {
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front();
  }
  if (entries_.size() >= kServers) {
    release(entries_.back());
    entries_.pop_back();
  }
  entries_.push_front(Entry{server, nullptr, {}});
  return entries_.front();
}

// Takes over the caller's reference to the session. TLS 1.3 tickets queue up with the oldest in
// front, which is dropped when the queue is full; for TLS 1.2 one session is kept and replaced.
void SessionStore::store(const std::string& server, ssl_session_st* session) {
  std::lock_guard lock(lock_);
  auto& e = entry_for(server);
  if (SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION) {
    if (e.tls13.size() >= kTicketsPerServer) {
      SSL_SESSION_free(e.tls13.front());
      e.tls13.pop_front();
    }
    e.tls13.push_back(session);
  } else {
    if (e.tls12) SSL_SESSION_free(e.tls12);
    e.tls12 = session;
  }
}

// Returns a session the caller must free, or null. It does not go through entry_for, so a lookup
// neither creates an entry nor changes the eviction order. With tickets 1, 2 and 3 stored,
// successive calls take 3, then 2, and after that hand out copies of 1.
ssl_session_st* SessionStore::fetch(const std::string& server, bool tls12_allowed) {
  std::lock_guard lock(lock_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.server == server; });
  if (it == entries_.end()) return nullptr;
  while (!it->tls13.empty()) {
    SSL_SESSION* s = it->tls13.back();
    // Spent or expired tickets are discarded on the way, so the loop ends with a usable ticket or
    // an empty queue.
    if (!SSL_SESSION_is_resumable(s)) {
      it->tls13.pop_back();
      SSL_SESSION_free(s);
      continue;
    }
    offered_.store(true);
    // The newest ticket is taken; the last one is lent out and kept, since a resumed
    // connection that never reads (an upload) may bring no fresh ticket, and a server that
    // demands resumption refuses a data connection that offers none.
    if (it->tls13.size() == 1) {
      SSL_SESSION* copy = SSL_SESSION_dup(s);
      if (copy != nullptr) return copy;
      // If copying fails, the stored session itself is shared; the extra reference balances the
      // caller's free.
      SSL_SESSION_up_ref(s);
    } else {
      // Removing the ticket hands the store's reference to the caller, so the count is not raised.
      it->tls13.pop_back();
    }
    return s;
  }
  if (it->tls12 != nullptr && !SSL_SESSION_is_resumable(it->tls12)) {
    SSL_SESSION_free(it->tls12);
    it->tls12 = nullptr;
  }
  // When TLS 1.2 is not allowed the session stays stored but is not offered.
  if (it->tls12 != nullptr && tls12_allowed) {
    offered_.store(true);
    // A copy, so that a data connection cut later cannot mark the kept session as spent.
    if (SSL_SESSION* copy = SSL_SESSION_dup(it->tls12)) return copy;
    SSL_SESSION_up_ref(it->tls12);
    return it->tls12;
  }
  return nullptr;
}

// ---- configuration ------------------------------------------------------------------------

std::string tls_library_error_text() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text.empty() ? std::string("unknown TLS library error") : text;
}

// Stops at the first setting the library refuses and returns its error. The TLS 1.2 suites are set
// even for TLS 1.3 alone, where the minimum version keeps them out of use.
std::expected<void, std::string> apply_tls_client_crypto(ssl_ctx_st* ctx, bool tls13_only) {
  if (SSL_CTX_set_ciphersuites(ctx, join_suites(kTls13Suites).c_str()) != 1 ||
      SSL_CTX_set_cipher_list(ctx, join_suites(kTls12Suites).c_str()) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1 ||
      SSL_CTX_set_min_proto_version(ctx, tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(tls_library_error_text());
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  return {};
}

// Drops this object's reference. Connections still open hold their own, so the context and its
// hooks go with the last of them.
TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }

std::expected<TlsSetup, std::string> build_tls_client_config(const core::Options& options,
                                                             std::string_view host,
                                                             std::uint16_t port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return std::unexpected(tls_library_error_text());
  // From here the config owns the context, so the early returns below free it.
  auto config = std::make_shared<TlsClientConfig>(ctx);

  // Option values of 2 and above mean TLS 1.3 alone; lower ones allow TLS 1.2 as well.
  bool tls13_only = core::options_get_int(options, core::OptionId::MinimumTlsVersion) >= 2;
  if (auto applied = apply_tls_client_crypto(ctx, tls13_only); !applied) {
    return std::unexpected(std::move(applied.error()));
  }

  auto hooks = std::make_unique<ConfigHooks>();
  hooks->verifier = std::make_shared<RecordingVerifier>();
  hooks->sessions = std::make_shared<SessionStore>();
  hooks->tls12_allowed = !tls13_only;
  TlsSetup setup;
  // The setup and the context's hooks share the same verifier and store, so the caller sees the
  // chain that the callbacks recorded.
  setup.verifier = hooks->verifier;
  setup.session_store = hooks->sessions;
  // With peer verification on, a 0 from verify_chain aborts the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_chain, hooks.get());
  // The client flag is needed for new_session to be called on this side; the other flag keeps
  // sessions out of OpenSSL's internal cache, leaving SessionStore to hold them.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, new_session);
  // Until this succeeds the unique_ptr still owns the hooks. The release must follow it, or a
  // failure would leak them and a success would free them twice.
  if (SSL_CTX_set_ex_data(ctx, ctx_hooks_index(), hooks.get()) != 1) {
    return std::unexpected(tls_library_error_text());
  }
  hooks.release();  // owned by the SSL_CTX from here on

  auto name = parse_tls_server_name(host);
  if (!name) return std::unexpected(fmt::format("Invalid host name {}", host));
  setup.host = std::string(host);
  setup.server_name = std::move(*name);
  setup.config = std::move(config);
  setup.port = port;
  return setup;
}

// The caller owns the result; null when it cannot be created. The name and session are set here
// because both go out in the first handshake message.
ssl_st* new_tls_connection(const TlsSetup& setup) {
  SSL* ssl = SSL_new(setup.config->native());
  if (ssl == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  // The server name extension carries DNS names, not IP addresses, so it is left out for an
  // address.
  if (!setup.server_name.is_address) {
    SSL_set_tlsext_host_name(ssl, setup.server_name.text.c_str());
  }
  // Once attached, the string is freed by free_string along with the connection. If attaching
  // fails, new_session finds no key and stores nothing; the connection itself still works.
  auto* key = new std::string(setup.server_name.text);
  if (SSL_set_ex_data(ssl, ssl_server_key_index(), key) != 1) delete key;
  auto* hooks = hooks_of(setup.config->native());
  if (SSL_SESSION* session =
          setup.session_store->fetch(setup.server_name.text, hooks ? hooks->tls12_allowed : true)) {
    // SSL_set_session takes a reference of its own, so the one fetched is given back right after.
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
  ERR_clear_error();
  return ssl;
}

// A failure marked by verify_chain is replaced with the certificate text, which says more than the
// library's general handshake error.
std::string tls_handshake_error_text(const ssl_st* connection, std::string_view library_text) {
  if (connection != nullptr &&
      SSL_get_verify_result(connection) == X509_V_ERR_APPLICATION_VERIFICATION) {
    return fmt::format("unexpected error: {}", kCertificateDiffersText);
  }
  return std::string(library_text);
}

// ---- certificates -------------------------------------------------------------------------

CertificateInfo certificate_info_from_der(std::span<const std::uint8_t> der) {
  CertificateInfo info;
  info.der.assign(der.begin(), der.end());
  info.sha1 = fingerprint(crypto::DigestAlgorithm::Sha1, der);
  info.sha256 = fingerprint(crypto::DigestAlgorithm::Sha256, der);
  auto cert = parse_der(der);
  if (!cert) return info;
  X509* x = cert.get();

  info.subject = name_attributes(X509_get_subject_name(x));
  info.issuer = name_attributes(X509_get_issuer_name(x));
  info.serial = serial_text(x);

  const X509_ALGOR* sig_alg = nullptr;
  // The get0 calls here and below lend pointers into the certificate; they are not freed and stay
  // valid while cert lives.
  X509_get0_signature(nullptr, &sig_alg, x);
  if (sig_alg != nullptr) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, sig_alg);
    if (obj != nullptr) info.signature_algorithm = object_name(obj);
  }

  if (X509_PUBKEY* pub = X509_get_X509_PUBKEY(x)) {
    ASN1_OBJECT* alg = nullptr;
    const unsigned char* key = nullptr;
    int key_len = 0;
    if (X509_PUBKEY_get0_param(&alg, &key, &key_len, nullptr, pub) == 1 && alg != nullptr) {
      info.key_algorithm = object_name(alg);
      info.key_bits = key_bits(OBJ_obj2nid(alg), {key, static_cast<std::size_t>(key_len)});
    }
  }

  info.not_before = utc_time(X509_get0_notBefore(x));
  info.not_after = utc_time(X509_get0_notAfter(x));
  info.other_names = alternative_names(x);
  // Rests on equal subject and issuer names; no signature is checked for it.
  info.self_signed = same_der_name(X509_get_subject_name(x), X509_get_issuer_name(x));
  ERR_clear_error();
  return info;
}

// Works from the extracted texts, so it can also answer for a chain that did not verify. Unlike
// check_name it accepts the common name, but just when there are no alternative names.
bool certificate_matches_host(const CertificateInfo& info, std::string_view host) {
  // Addresses are compared in binary form, so "::1" matches "0:0:0:0:0:0:0:1", and wildcards do
  // not apply to them.
  Address wanted = parse_address(host);
  if (wanted.family != AddressFamily::None) {
    return std::any_of(info.other_names.begin(), info.other_names.end(), [&](const auto& n) {
      Address a = parse_address(n);
      return a.family == wanted.family && a.bytes == wanted.bytes;
    });
  }
  std::vector<std::string> candidates;
  if (!info.other_names.empty()) {
    candidates = info.other_names;
  } else {
    for (const auto& [attribute, value] : info.subject) {
      if (attribute == "commonName") candidates.push_back(value);
    }
  }
  std::string h = core::ascii_lower(host);
  return std::any_of(candidates.begin(), candidates.end(), [&](const std::string& c) {
    std::string candidate = core::ascii_lower(c);
    if (candidate == h) return true;
    // A wildcard must be the entire first label, with at least one character after "*.".
    if (candidate.size() < 3 || candidate[0] != '*' || candidate[1] != '.') return false;
    std::string_view suffix = std::string_view(candidate).substr(1);  // ".suffix"
    if (h.size() <= suffix.size() || !h.ends_with(suffix)) return false;
    std::string_view label = std::string_view(h).substr(0, h.size() - suffix.size());
    return label.find('.') == std::string_view::npos;
  });
}

// Expects the end-entity certificate first and the intermediates after it. Returns whether the
// roots vouch for the chain and whether the name differs; the two are independent, so a trusted
// chain can still carry a mismatch.
SystemTrust verify_with_system_roots(std::span<const DerBytes> chain,
                                     const TlsServerName& server_name, std::string_view host,
                                     const CertificateInfo& end_entity_info) {
  SystemTrust untrusted{false, !certificate_matches_host(end_entity_info, host)};
  X509_STORE* roots = shared_root_store();
  if (roots == nullptr || certificate_count(roots) == 0 || chain.empty()) return untrusted;
  auto leaf = parse_der(chain.front());
  if (!leaf) return untrusted;

  STACK_OF(X509)* intermediates = sk_X509_new_null();
  // Pushing onto the stack takes no reference, so this vector keeps the certificates alive until
  // verification is over.
  std::vector<X509Ptr> owned;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // An intermediate that does not parse is skipped; the chain may still verify without it.
    if (auto c = parse_der(chain[i])) {
      sk_X509_push(intermediates, c.get());
      owned.push_back(std::move(c));
    }
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool verified = false;
  if (ctx != nullptr && X509_STORE_CTX_init(ctx, roots, leaf.get(), intermediates) == 1) {
    // Requires a certificate usable for a TLS server, not merely one that chains to a root.
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    verified = X509_verify_cert(ctx) == 1;
  }
  // The context refers to the stack and is freed first. sk_X509_free releases the stack alone; the
  // certificates belong to owned.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(intermediates);
  ERR_clear_error();
  if (!verified) return untrusted;
  // With a verified chain the library's stricter name check replaces the text comparison used for
  // the untrusted result.
  return {true, !check_name(leaf.get(), server_name)};
}

TlsDetails build_tls_details(const ssl_st* connection, std::string host, std::uint16_t port,
                             std::vector<CertificateInfo> infos, bool system_trusted,
                             bool name_mismatch) {
  TlsDetails d;
  d.host = std::move(host);
  d.port = port;
  d.certificates = std::move(infos);
  d.system_trusted = system_trusted;
  d.name_mismatch = name_mismatch;
  // Without a connection the details hold just the values passed in.
  if (connection == nullptr) return d;
  SSL* ssl = const_cast<SSL*>(connection);
  // Version, group and cipher are settled when the handshake is complete; before that these fields
  // stay empty.
  if (SSL_is_init_finished(ssl)) {
    switch (SSL_version(ssl)) {
      case TLS1_2_VERSION:
        d.protocol = "TLS 1.2";
        break;
      case TLS1_3_VERSION:
        d.protocol = "TLS 1.3";
        break;
      default:
        d.protocol = SSL_get_version(ssl);
    }
    d.key_exchange = negotiated_group_name(ssl);
    d.cipher = suite_display_name(SSL_get_current_cipher(ssl));
  }
  if (!d.cipher.empty()) d.mac = "AEAD";
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  // The protocol name comes from the connection with a length and no terminator, and is absent
  // when none was agreed.
  if (alpn != nullptr && alpn_len > 0) {
    d.application_protocol =
        core::utf8_repair(std::string_view(reinterpret_cast<const char*>(alpn), alpn_len));
  }
  return d;
}

// Loaded on first use and kept until the program ends, so callers must not free it. Later changes
// to the certificate files or the environment have no effect, and a failed load stays null.
x509_store_st* shared_root_store() {
  static X509_STORE* const store = root_store_new();
  return store;
}

}  // namespace quillon::engine
