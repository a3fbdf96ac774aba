// TLS client configuration, certificate texts and checks, the recording verifier and the
// session store, without a server.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "core/options.hpp"
#include "engine/net/root_certificates.hpp"
#include "engine/net/tls.hpp"
#include "net_test_certs.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine {
namespace {

using test::make_test_ca;
using test::make_test_cert;
using test::TestCertRequest;
using test::TestKeyType;

// Each row's host goes through parse_tls_server_name; `valid` says whether a value comes back, and
// `address` is compared only when one does. "1.2.3.4.5" must be refused outright: failing as an
// address does not let it pass as a DNS name.
TEST(TlsServerName, DnsNamesAndAddresses) {
  struct {
    const char* host;
    bool valid;
    bool address;
  } cases[] = {
      {"ftp.example.com", true, false},
      {"localhost", true, false},
      {"host_1.example", true, false},
      {"example.com.", true, false},
      {"192.0.2.7", true, true},
      {"::1", true, true},
      {"2001:db8::7", true, true},
      {"ftp example.com", false, false},
      {"", false, false},
      {"a..b", false, false},
      {"-a.example", false, false},
      {"a-.example", false, false},
      {"1.2.3.4.5", false, false},
      {"[::1]", false, false},
      {"caf\xc3\xa9.example", false, false},
  };
  for (const auto& c : cases) {
    auto name = parse_tls_server_name(c.host);
    EXPECT_EQ(name.has_value(), c.valid) << c.host;
    if (name) {
      EXPECT_EQ(name->is_address, c.address) << c.host;
      // The text is kept as given, so the trailing dot of "example.com." survives parsing.
      EXPECT_EQ(name->text, c.host);
    }
  }
  // 254 characters in a single label break both the 253-character limit for a name and the
  // 63-character limit for a label. The next case isolates the label limit: a 64-character label
  // in a name of only 72 characters.
  EXPECT_FALSE(parse_tls_server_name(std::string(254, 'a')));
  EXPECT_FALSE(parse_tls_server_name(fmt::format("{}.example", std::string(64, 'a'))));
}

TEST(TlsClientConfigBuild, HostTextIsChecked) {
  auto options = core::options_store_new();
  // A host that fails the name check ends the build with an error that quotes the host text, so no
  // setup comes back.
  auto bad = build_tls_client_config(*options, "ftp example.com", 21);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid host name ftp example.com");

  auto ok = build_tls_client_config(*options, "192.0.2.7", 990);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->server_name.is_address);
  EXPECT_EQ(ok->host, "192.0.2.7");
  EXPECT_EQ(ok->port, 990);
  // All three parts are dereferenced below, so a null one has to stop the test here. A fresh setup
  // has recorded no chain, pinned no certificate and offered no session.
  ASSERT_TRUE(ok->verifier && ok->session_store && ok->config);
  EXPECT_TRUE(ok->verifier->chain().empty());
  EXPECT_FALSE(ok->verifier->pinned());
  EXPECT_FALSE(ok->session_store->offered());
}

TEST(TlsClientConfigBuild, MinimumVersionOption) {
  auto options = core::options_store_new();
  // Naming std::pair in the first row fixes the element type for the braced rows after it. Values
  // "0" and "1" both give TLS 1.2 as the lowest version and only "2" raises it to 1.3, while the
  // highest stays at 1.3 throughout.
  for (auto [value, min_version] :
       {std::pair{"0", TLS1_2_VERSION}, {"1", TLS1_2_VERSION}, {"2", TLS1_3_VERSION}}) {
    // The option has to be set before the build, because each pass checks the limits of a context
    // built from the store as it then stands.
    core::options_set_string(*options, core::OptionId::MinimumTlsVersion, value);
    auto setup = build_tls_client_config(*options, "localhost", 21);
    ASSERT_TRUE(setup);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(setup->config->native()), min_version) << value;
    EXPECT_EQ(SSL_CTX_get_max_proto_version(setup->config->native()), TLS1_3_VERSION);
  }
}

TEST(TlsClientConfigBuild, OffersOnlyTheNineAeadSuitesInOrder) {
  auto options = core::options_store_new();
  auto setup = build_tls_client_config(*options, "localhost", 21);
  ASSERT_TRUE(setup);
  // The list is read from a connection object rather than from the context, since
  // SSL_get1_supported_ciphers reports what a client would really offer under its version limits
  // and security settings.
  SSL* ssl = SSL_new(setup->config->native());
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl);
  std::vector<std::string> names;
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    // Standard names are used instead of OpenSSL's own short ones, so TLS 1.3 and TLS 1.2 suites
    // read alike in the expected list.
    names.push_back(SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  // The caller owns the stack returned by a get1 call but not the ciphers in it, so only the stack
  // is freed. The names were copied into strings beforehand.
  sk_SSL_CIPHER_free(ciphers);
  SSL_free(ssl);
  // Comparing whole vectors checks content, count and order at once: three TLS 1.3 suites, then
  // three ECDSA and three RSA suites, each group running AES-256, AES-128, ChaCha20.
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256",
          "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
          "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
          "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}));
}

// ---- certificate texts ---------------------------------------------------------------------

TEST(CertificateInfo, FieldsOfACaSignedEcCertificate) {
  // The leaf is signed by a separate CA so that subject and issuer differ; with a self-signed
  // certificate, a mix-up of the two fields would go unnoticed.
  auto ca = make_test_ca("Test Root");
  TestCertRequest peer_launch;
  peer_launch.common_name = "ftp.example.com";
  peer_launch.dns_names = {"ftp.example.com", "*.files.example.com"};
  peer_launch.ip_addresses = {"192.0.2.7", "2001:db8::1"};
  peer_launch.extra_subject = {{"C", "DE"}, {"O", "Quillon Test"}};
  auto leaf = make_test_cert(peer_launch, &ca);
  auto info = certificate_info_from_der(leaf.der);

  EXPECT_EQ(info.der, leaf.der);
  // The short keys "C" and "O" of the request come back under their long names, in certificate
  // order, with the common name last.
  EXPECT_EQ(info.subject, (std::vector<NameAttribute>{{"countryName", "DE"},
                                                      {"organizationName", "Quillon Test"},
                                                      {"commonName", "ftp.example.com"}}));
  EXPECT_EQ(info.issuer, (std::vector<NameAttribute>{{"commonName", "Test Root"}}));
  // DNS names and addresses share one list. Addresses are turned back into text, the IPv6 one in
  // its shortened form.
  EXPECT_EQ(info.other_names, (std::vector<std::string>{"ftp.example.com", "*.files.example.com",
                                                        "192.0.2.7", "2001:db8::1"}));
  EXPECT_EQ(info.key_algorithm, "id-ecPublicKey");
  EXPECT_EQ(info.key_bits, 256);
  EXPECT_EQ(info.signature_algorithm, "ecdsa-with-SHA256");
  // A fingerprint is two hex digits per byte with colons between: 20 bytes give 20 * 3 - 1 = 59
  // characters for SHA-1, and 32 bytes give 95 for SHA-256.
  EXPECT_EQ(info.sha1.size(), 59u);
  EXPECT_EQ(info.sha256.size(), 95u);
  // The digest is recomputed here over the whole DER, which also fixes the format: upper-case
  // pairs, with no colon before the first.
  EXPECT_EQ(info.sha256, [&] {
    unsigned char d[32];
    SHA256(leaf.der.data(), leaf.der.size(), d);
    std::string s;
    for (int i = 0; i < 32; ++i) s += fmt::format("{}{:02X}", i ? ":" : "", d[i]);
    return s;
  }());
  // Serial: 16 random bytes with the top bit clear, lower-case pairs.
  EXPECT_EQ(info.serial.size(), 16u * 3 - 1);
  // The expected text is built from the content bytes of the ASN.1 integer, two digits each, so a
  // byte such as 0x05 must show as "05". Unlike the fingerprints, the serial is in lower case.
  EXPECT_EQ(info.serial, [&] {
    const ASN1_INTEGER* s = X509_get0_serialNumber(leaf.cert.get());
    std::string out;
    for (int i = 0; i < ASN1_STRING_length(s); ++i) {
      out += fmt::format("{}{:02x}", i ? ":" : "", ASN1_STRING_get0_data(s)[i]);
    }
    return out;
  }());
  // Both times are optional, so their presence is asserted before they are dereferenced.
  ASSERT_TRUE(info.not_before && info.not_after);
  auto now = std::chrono::system_clock::now();
  EXPECT_LT(*info.not_before, now);
  EXPECT_GT(*info.not_after, now + std::chrono::days(29));
  EXPECT_FALSE(info.self_signed);
  EXPECT_TRUE(certificate_info_from_der(ca.der).self_signed);
}

// No issuer is passed to make_test_cert, so the signature algorithm follows from the certificate's
// own key. Ed25519 counts as 256 bits, its 32-byte key, and has one name for both key and
// signature.
TEST(CertificateInfo, KeySizesAndAlgorithms) {
  struct {
    TestKeyType type;
    std::int32_t bits;
    const char* key_algorithm;
    const char* signature_algorithm;
  } cases[] = {
      {TestKeyType::Rsa2048, 2048, "rsaEncryption", "sha256WithRSAEncryption"},
      {TestKeyType::Ec256, 256, "id-ecPublicKey", "ecdsa-with-SHA256"},
      {TestKeyType::Ed25519, 256, "ED25519", "ED25519"},
  };
  for (const auto& c : cases) {
    TestCertRequest peer_launch;
    peer_launch.key_type = c.type;
    auto info = certificate_info_from_der(make_test_cert(peer_launch).der);
    EXPECT_EQ(info.key_bits, c.bits) << c.key_algorithm;
    EXPECT_EQ(info.key_algorithm, c.key_algorithm);
    EXPECT_EQ(info.signature_algorithm, c.signature_algorithm);
  }
}

// Fingerprints need only the raw bytes, so they are filled in even when parsing fails, while the
// parsed fields stay empty or zero. The last check does the same with no bytes at all, since a
// hash of empty input is still a full digest.
TEST(CertificateInfo, BlobThatIsNoCertificateKeepsFingerprintsOnly) {
  std::vector<std::uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x05, 0xff};
  auto info = certificate_info_from_der(junk);
  EXPECT_EQ(info.der, junk);
  EXPECT_EQ(info.sha1.size(), 59u);
  EXPECT_EQ(info.sha256.size(), 95u);
  EXPECT_TRUE(info.subject.empty());
  EXPECT_TRUE(info.issuer.empty());
  EXPECT_TRUE(info.other_names.empty());
  EXPECT_TRUE(info.serial.empty());
  EXPECT_EQ(info.key_bits, 0);
  EXPECT_FALSE(info.not_before || info.not_after);
  EXPECT_FALSE(info.self_signed);
  EXPECT_EQ(certificate_info_from_der({}).sha1.size(), 59u);
}

TEST(CertificateInfo, TwoAlternativeNameExtensionsGiveNoNames) {
  TestCertRequest peer_launch;
  auto cert = make_test_cert(peer_launch);
  // The second extension goes into a duplicate, leaving the generated certificate unchanged.
  X509* x = X509_dup(cert.cert.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:other");
  // Position -1 appends the extension. X509_add_ext does not replace one of the same kind, which
  // is how the certificate ends up with two.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // The signature covers the extensions, so the copy is signed again with its own key after the
  // change.
  X509_sign(x, cert.key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, and it must be released with
  // OPENSSL_free. `info` is read after that, so it has to own the texts it holds.
  int len = i2d_X509(x, &der);
  auto info = certificate_info_from_der({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  X509_free(x);
  EXPECT_TRUE(info.other_names.empty());
  // Only the alternative names are dropped; the rest of the certificate is still read.
  EXPECT_EQ(info.subject.back().second, "localhost");
}

// ---- host names ----------------------------------------------------------------------------

CertificateInfo info_with(std::vector<std::string> names, std::string common_name) {
  // Only the two fields that name matching needs are filled. An empty common name leaves the
  // subject without any attribute, which is not the same as an attribute with empty text.
  CertificateInfo info;
  info.other_names = std::move(names);
  if (!common_name.empty()) info.subject = {{"commonName", std::move(common_name)}};
  return info;
}

// Once a certificate has alternative names, the common name no longer counts, even if it would
// match. A wildcard must be the entire first label and stands for exactly one non-empty label.
// Addresses are compared by value, so "2001:db8:0:0::1" matches "2001:db8::1".
TEST(CertificateMatchesHost, Rules) {
  struct {
    std::vector<std::string> names;
    const char* cn;
    const char* host;
    bool expected;
  } cases[] = {
      {{"ftp.example.com"}, "", "FTP.Example.COM", true},
      {{"other.example.com"}, "ftp.example.com", "ftp.example.com", false},
      {{}, "ftp.example.com", "ftp.example.com", true},
      {{}, "FTP.example.com", "ftp.EXAMPLE.com", true},
      {{"*.example.com"}, "", "ftp.example.com", true},
      {{"*.example.com"}, "", "a.b.example.com", false},
      {{"*.example.com"}, "", "example.com", false},
      {{"*.example.com"}, "", ".example.com", false},
      {{"f*.example.com"}, "", "ftp.example.com", false},
      {{"192.0.2.7"}, "", "192.0.2.7", true},
      {{"192.0.2.8"}, "192.0.2.7", "192.0.2.7", false},
      {{}, "192.0.2.7", "192.0.2.7", false},  // addresses never use the common name
      {{"2001:db8:0:0::1"}, "", "2001:db8::1", true},
      {{"::ffff:192.0.2.7"}, "", "192.0.2.7", false},  // another family
      {{"ftp.example.com", "192.0.2.7"}, "", "192.0.2.7", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificate_matches_host(info_with(c.names, c.cn), c.host), c.expected)
        << c.host << " vs " << (c.names.empty() ? c.cn : c.names[0]);
  }
}

// ---- system roots --------------------------------------------------------------------------

TEST(SystemRoots, ChainsToTheRootsOfSslCertFile) {
  // The shared root store holds just this CA, so a leaf is trusted here only if its chain leads to
  // it.
  const auto& ca = test::process_test_ca();
  auto leaf = make_test_cert(TestCertRequest{}, &ca);
  auto info = certificate_info_from_der(leaf.der);
  // The chain must not be empty and its first entry must be the leaf, because the names are taken
  // from there. The host must parse, since the result is dereferenced unchecked.
  auto trust = [&](const std::vector<DerBytes>& chain, const char* host) {
    return verify_with_system_roots(chain, *parse_tls_server_name(host), host,
                                    certificate_info_from_der(chain.front()));
  };

  auto r = trust({leaf.der}, "localhost");
  EXPECT_TRUE(r.system_trusted);
  EXPECT_FALSE(r.name_mismatch);
  r = trust({leaf.der}, "127.0.0.1");
  EXPECT_TRUE(r.system_trusted);
  EXPECT_FALSE(r.name_mismatch);
  // Trust and name are reported separately: a wrong host sets only the mismatch flag and leaves
  // the chain trusted.
  r = trust({leaf.der}, "other.example");
  EXPECT_TRUE(r.system_trusted);
  EXPECT_TRUE(r.name_mismatch);

  // Through an intermediate the server presents.
  TestCertRequest inter_request;
  inter_request.common_name = "Test Intermediate";
  // A request has names by default; they are cleared so that the intermediate carries none and the
  // match can only come from the leaf.
  inter_request.dns_names.clear();
  inter_request.ip_addresses.clear();
  inter_request.is_ca = true;
  auto intermediate = make_test_cert(inter_request, &ca);
  auto leaf2 = make_test_cert(TestCertRequest{}, &intermediate);
  r = trust({leaf2.der, intermediate.der}, "localhost");
  EXPECT_TRUE(r.system_trusted);
  EXPECT_FALSE(r.name_mismatch);
  r = trust({leaf2.der}, "localhost");  // intermediate missing
  EXPECT_FALSE(r.system_trusted);

  // Not chained to a root, or expired: untrusted; the name flag comes from the name rules.
  auto self = make_test_cert(TestCertRequest{});
  r = trust({self.der}, "localhost");
  EXPECT_FALSE(r.system_trusted);
  EXPECT_FALSE(r.name_mismatch);
  r = trust({self.der}, "other.example");
  EXPECT_FALSE(r.system_trusted);
  EXPECT_TRUE(r.name_mismatch);
  TestCertRequest expired_request;
  // The certificate ran from ten days ago until yesterday and is signed by the trusted CA, so its
  // dates are the only reason for refusal.
  expired_request.valid_from_days = -10;
  expired_request.valid_until_days = -1;
  auto expired = make_test_cert(expired_request, &ca);
  r = trust({expired.der}, "localhost");
  EXPECT_FALSE(r.system_trusted);
  EXPECT_FALSE(r.name_mismatch);
  (void)info;
}

// The pointers are borrowed from the store and are valid only while it lives. Objects that are not
// certificates, such as revocation lists, yield null and are passed over.
std::vector<X509*> store_certificates(X509_STORE* store) {
  std::vector<X509*> out;
  auto* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) out.push_back(cert);
  }
  return out;
}

TEST(SystemRoots, SharedStoreIsBuiltOnceFromTheEnvironment) {
  const auto& ca = test::process_test_ca();
  // The shared store is not freed here, unlike the result of root_store_new, which the later tests
  // own.
  X509_STORE* store = shared_root_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store, shared_root_store());
  // The file's certificate alone: neither the system's nor the built-in roots.
  auto held = store_certificates(store);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(X509_cmp(held[0], ca.cert.get()), 0);
}

// The roots trusted are those of the environment's file or folder when either is named, else
// those of the system's store, even an emptied one; the built-in roots only stand in for a
// system that has no store at all.
TEST(SystemRoots, TheSystemsChoiceOfRootsIsKept) {
  const auto& ca = test::process_test_ca();
  test::TempDir dir;
  test::write_file(dir / "empty.pem", "");
  test::write_file(dir / "one.pem", ca.cert_pem);
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_directories(dir / "empty-folder");
  // The name "ca.pem" is not the hash-based one that OpenSSL's folder lookup expects, so the
  // folder rows pass only if the files themselves are read into the store.
  test::write_file(dir / "folder" / "ca.pem", ca.cert_pem);
  // The count is taken from the built-in list at run time, so a change to that list does not break
  // the rows that use it.
  const std::size_t builtin = builtin_root_certificates().size();
  struct Case {
    const char* name;
    const char* env_file;  // SSL_CERT_FILE, relative to the folder; null: not set
    const char* env_dir;   // SSL_CERT_DIR
    const char* system_file;
    const char* system_dir;
    std::size_t held;
  };
  // An empty bundle file still counts as a system store and gives no roots, while an empty folder
  // without a bundle does not count and brings in the built-in ones. In the first two rows the
  // system has a root, yet the environment's empty choice wins.
  const Case cases[] = {
      {"SSL_CERT_FILE=/dev/null", "/dev/null", nullptr, "one.pem", "folder", 0},
      {"environment's file and folder empty", "empty.pem", "empty-folder", "one.pem", "folder", 0},
      {"environment's folder", nullptr, "folder", "missing.pem", "missing", 1},
      {"system bundle", nullptr, nullptr, "one.pem", "missing", 1},
      {"system bundle emptied", nullptr, nullptr, "empty.pem", "empty-folder", 0},
      {"system folder only", nullptr, nullptr, "missing.pem", "folder", 1},
      {"no system store", nullptr, nullptr, "missing.pem", "missing", builtin},
      {"no system store, empty folder", nullptr, nullptr, "missing.pem", "empty-folder", builtin},
  };
  // Absolute names such as /dev/null are passed through and others are placed in the temporary
  // folder. The empty text for null is never used: the guards below test the case's own pointer.
  auto in_dir = [&](const char* name) -> std::string {
    if (name == nullptr) return {};
    return name[0] == '/' ? std::string(name) : (dir / name).string();
  };
  for (const Case& c : cases) {
    const std::string env_file = in_dir(c.env_file);
    const std::string env_dir = in_dir(c.env_dir);
    test::EnvGuard file("SSL_CERT_FILE", c.env_file ? env_file.c_str() : nullptr);
    test::EnvGuard folder("SSL_CERT_DIR", c.env_dir ? env_dir.c_str() : nullptr);
    // A new store is built for each case, because the shared one is built once and could not
    // follow the changing environment.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(
        root_store_new(dir / c.system_file, dir / c.system_dir), &X509_STORE_free);
    ASSERT_NE(store, nullptr) << c.name;
    auto held = store_certificates(store.get());
    EXPECT_EQ(held.size(), c.held) << c.name;
    if (c.held == 1) {
      EXPECT_EQ(X509_cmp(held[0], ca.cert.get()), 0) << c.name;
    }
  }
}

// Without any store on the system, public servers are still trusted through the roots built
// into the program.
TEST(SystemRoots, BuiltInRootsStandWithoutASystemStore) {
  test::TempDir dir;
  // Both variables are unset, since either one would take precedence over the missing system paths
  // and keep the built-in roots out.
  test::EnvGuard file("SSL_CERT_FILE", nullptr);
  test::EnvGuard folder("SSL_CERT_DIR", nullptr);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(
      root_store_new(dir / "missing.pem", dir / "missing"), &X509_STORE_free);
  ASSERT_NE(store, nullptr);
  auto held = store_certificates(store.get());
  EXPECT_EQ(held.size(), builtin_root_certificates().size());
  // The equality above would also hold if the built-in list were empty, so a lower bound is
  // checked as well.
  EXPECT_GE(held.size(), 100u);

  // A well-known public root is among them, as a self-signed certificate authority.
  auto isrg = std::find_if(held.begin(), held.end(), [](X509* cert) {
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    return std::string_view(name) == "/C=US/O=Internet Security Research Group/CN=ISRG Root X1";
  });
  ASSERT_NE(isrg, held.end());
  // The same certificate is passed as issuer and as subject, which tests that it issued itself.
  // X509_check_ca returns 1 only for a version 3 certificate marked as a CA; other non-zero
  // results stand for weaker signs.
  EXPECT_EQ(X509_check_issued(*isrg, *isrg), X509_V_OK);
  EXPECT_EQ(X509_check_ca(*isrg), 1);
}

// ---- verifier and session store ------------------------------------------------------------

TEST(RecordingVerifier, RecordsEveryChainAndEnforcesThePin) {
  RecordingVerifier v;
  DerBytes a = {1, 2, 3}, b = {4, 5}, i1 = {9}, i2 = {8};
  std::vector<DerBytes> intermediates = {i1, i2};
  // The recorded chain is the leaf followed by the intermediates in the order given. Each later
  // check replaces it instead of adding to it.
  EXPECT_TRUE(v.check_server_certificate(a, intermediates));
  EXPECT_EQ(v.chain(), (std::vector<DerBytes>{a, i1, i2}));
  EXPECT_TRUE(v.check_server_certificate(b, {}));  // nothing pinned: anything goes
  EXPECT_EQ(v.chain(), (std::vector<DerBytes>{b}));

  v.set_pinned(a);
  EXPECT_TRUE(v.check_server_certificate(a, {}));
  // The same certificate `b` was accepted before the pin was set, so the refusal comes from the
  // pin alone.
  auto refused = v.check_server_certificate(b, intermediates);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Certificate differs from the control connection's certificate");
  EXPECT_EQ(v.chain(), (std::vector<DerBytes>{b, i1, i2}));  // recorded all the same
}

// Builds a session without a handshake. It needs an id because OpenSSL treats a session with
// neither id nor ticket as not resumable. The caller receives the only reference; the test below
// passes it on to the store and does not free it.
SSL_SESSION* fake_session(int version, unsigned char id) {
  SSL_SESSION* s = SSL_SESSION_new();
  SSL_SESSION_set_protocol_version(s, version);
  // Only the first byte carries the number and the rest are zero. Use non-zero numbers, because
  // id_of returns 0 when there is no session.
  unsigned char sid[32] = {id};
  SSL_SESSION_set1_id(s, sid, sizeof sid);
  return s;
}

using Owned = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;
// Frees a fetched session at the end of the full expression, so id_of can read it inline without a
// leak.
Owned owned(SSL_SESSION* s) { return Owned(s, SSL_SESSION_free); }

unsigned char id_of(const SSL_SESSION* s) {
  unsigned int length = 0;
  const unsigned char* id = s ? SSL_SESSION_get_id(s, &length) : nullptr;
  return s != nullptr && length > 0 ? id[0] : 0;
}

TEST(SessionStoreCache, TicketsAreTakenSessionsKeptServersEvicted) {
  SessionStore store;
  EXPECT_EQ(store.fetch("a", true), nullptr);
  EXPECT_FALSE(store.offered());

  store.store("a", fake_session(TLS1_2_VERSION, 1));
  EXPECT_EQ(id_of(owned(store.fetch("a", true)).get()), 1);  // no ticket: the TLS 1.2 session
  // The TLS 1.2 session with id 1 is still held, but from here on the tickets 2 and 3 come first.
  store.store("a", fake_session(TLS1_3_VERSION, 2));
  store.store("a", fake_session(TLS1_3_VERSION, 3));
  // The newest ticket is taken; the last one is lent as a copy and stays until replaced.
  EXPECT_EQ(id_of(owned(store.fetch("a", true)).get()), 3);
  EXPECT_TRUE(store.offered());
  // The flag is reset so that the check after the loop can only be satisfied by the fetches in it.
  store.clear_offered();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(id_of(owned(store.fetch("a", true)).get()), 2);
  EXPECT_TRUE(store.offered());

  // A handed-out session marked spent (a cut connection) leaves the kept one usable.
  SSL_CTX* library = SSL_CTX_new(TLS_client_method());
  SSL_SESSION* got = store.fetch("a", true);
  // The session was never in this context's cache; the call marks it as not resumable all the
  // same. The assertion after it confirms this, since otherwise the rest would prove nothing.
  SSL_CTX_remove_session(library, got);  // what the library does to a cut connection's session
  ASSERT_FALSE(SSL_SESSION_is_resumable(got));
  SSL_SESSION_free(got);
  SSL_CTX_free(library);
  // If the store had lent its own object and not a copy, the mark set above would show up here.
  got = store.fetch("a", true);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(SSL_SESSION_is_resumable(got));
  SSL_SESSION_free(got);

  // Room for four servers: the least recently used goes.
  for (unsigned char i = 0; i < 4; ++i) {
    // Stores servers "b" to "e" with ids 10 to 13. With "a" that makes five, one more than fits,
    // and "a" was last used before any of them.
    store.store(std::string(1, static_cast<char>('b' + i)), fake_session(TLS1_2_VERSION, 10 + i));
  }
  EXPECT_EQ(store.fetch("a", true), nullptr);
  // "b" is the oldest of the four that remain, so finding it shows that only one server was
  // dropped.
  got = store.fetch("b", true);
  EXPECT_NE(got, nullptr);
  SSL_SESSION_free(got);
}

}  // namespace
}  // namespace quillon::engine
