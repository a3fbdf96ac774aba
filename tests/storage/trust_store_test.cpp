/*
 * Exercises the trust store against a temporary folder, covering certificates, insecure hosts and
 * FTP resumption choices kept in trustedcerts.xml, and SSH host keys kept in known_hosts. Most
 * tests share a fixture that builds one store over its own folder, make decisions through it, then
 * check its answers, the text of the files, or a second store loaded from the same folder. The
 * last flag of trust, set_known_host and add_insecure_host tells a permanent decision, which is
 * written to disk, from one for the run only. The known_hosts parser and formatter are also tested
 * alone, on plain strings.
 */
#include "storage/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "storage/detail/codec.hpp"
#include "support/temp_dir.hpp"

namespace quillon::storage {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Certificate times are set relative to this clock, so the tests do not go stale as real time
// passes.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A self-signed certificate valid from not_before to not_after (seconds since 1970).
std::vector<std::uint8_t> make_cert(std::int64_t not_before, std::int64_t not_after,
                                    const char* cn = "test") {
  // A fresh key for each call makes two certificates differ in their bytes even when name, serial
  // and times are equal.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(not_after));
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // The signature covers the fields set above, so signing has to come after all of them. With the
  // issuer equal to the subject and the subject's own key signing, the result is self-signed.
  X509_sign(cert, key, EVP_sha256());
  // A null pointer makes i2d_X509 allocate the buffer itself, which is then released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Members are initialised in the order they stand here: the store needs both the folder and the
// options, so it must stay below them. The certificate began an hour ago and runs for 30 days,
// because a load drops expired ones.
struct TrustFixture : ::testing::Test {
  TempDir dir;
  core::OptionsPtr options = core::options_store_new();
  std::shared_ptr<TrustStore> store = std::make_shared<TrustStore>(options, dir.path());
  std::vector<std::uint8_t> cert = make_cert(now() - 3600, now() + 86400 * 30);

  // Stands in for a restart: a second store reads what the first one wrote, so decisions for the
  // run only are absent from it. EXPECT is used because ASSERT cannot be used in a function that
  // returns a value.
  std::shared_ptr<TrustStore> reloaded() {
    auto fresh = std::make_shared<TrustStore>(options, dir.path());
    EXPECT_TRUE(trusted_certs_load(*fresh));
    return fresh;
  }
};

TEST_F(TrustFixture, CertificatesMatchHostIgnoringCaseAndPortExactly) {
  TrustStoreOps& ops = *store;
  // The two flags are trust_sans, then permanent.
  ops.trust("Example.COM", 21, cert, false, false);
  EXPECT_TRUE(ops.is_trusted("example.com", 21, cert, false));
  EXPECT_TRUE(ops.is_trusted("EXAMPLE.com", 21, cert, true));
  EXPECT_FALSE(ops.is_trusted("example.com", 990, cert, false));
  EXPECT_FALSE(ops.is_trusted("other.com", 21, cert, true));  // no trust_sans
  EXPECT_FALSE(ops.is_trusted("example.com", 21, make_cert(now(), now() + 10), false));

  // Trust reaches another host only when the entry was stored with trust_sans and the query's last
  // argument allows it too. The certificate names only "test", so the store does not compare names
  // itself; it relies on the caller's flag.
  ops.trust("a.example", 443, cert, true, false);
  EXPECT_TRUE(ops.is_trusted("b.example", 443, cert, true));
  EXPECT_FALSE(ops.is_trusted("b.example", 443, cert, false));
}

TEST_F(TrustFixture, TrustingTwiceKeepsOneEntryWithTheLaterChoice) {
  store->trust("host", 990, cert, false, true);
  store->trust("HOST", 990, cert, true, true);
  auto list = trust_store_list(*store);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].trust_sans);
  // The later call replaces the whole entry, the spelling of the host included.
  EXPECT_EQ(list[0].host, "HOST");
  // The times come from the certificate itself.
  const auto [activation, expiration] = cert_validity_times(cert);
  EXPECT_EQ(list[0].activation, activation);
  EXPECT_EQ(list[0].expiration, expiration);
  EXPECT_GT(expiration, activation);
  // Bytes that are no certificate give a pair of zeros rather than an error.
  EXPECT_EQ(cert_validity_times(std::vector<std::uint8_t>{1, 2, 3}),
            (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

// A changed certificate, once accepted, takes the old one's place (for the run alone when it is
// accepted so): a server showing the old one again is asked about, in this run and after a
// restart. Another port keeps its own.
TEST_F(TrustFixture, TrustingANewCertificateForAHostAndPortReplacesTheOldOne) {
  const std::vector<std::uint8_t> changed = make_cert(now() - 60, now() + 86400, "changed");
  store->trust("ftps.example", 990, cert, false, true);
  store->trust("ftps.example", 21, cert, false, true);
  store->trust("ftps.example", 990, changed, false, false);  // this run only
  EXPECT_FALSE(store->is_trusted("ftps.example", 990, cert, false));
  store->trust("FTPS.example", 990, changed, false, true);
  EXPECT_TRUE(store->is_trusted("ftps.example", 990, changed, false));
  EXPECT_FALSE(store->is_trusted("ftps.example", 990, cert, false));
  EXPECT_TRUE(store->is_trusted("ftps.example", 21, cert, false));
  auto fresh = reloaded();
  EXPECT_TRUE(fresh->is_trusted("ftps.example", 990, changed, false));
  EXPECT_FALSE(fresh->is_trusted("ftps.example", 990, cert, false));
  // One entry for port 990 and one for port 21: the old certificate for 990 is gone from the file,
  // not merely hidden by the newer one.
  EXPECT_EQ(trust_store_list(*fresh).size(), 2u);
}

TEST_F(TrustFixture, TrustedCertsRoundTrip) {
  store->trust("h1", 21, cert, true, true);
  store->add_insecure_host("Plain.Example", 21, true);
  store->add_insecure_host("plain.example", 21, true);  // already there
  store->set_ftp_resumption("Z.example", 21, true);
  store->set_ftp_resumption("a.example", 990, false);
  store->trust("session-only", 21, cert, false, false);

  const std::string text = read_file(dir / "trustedcerts.xml");
  EXPECT_NE(text.find("<Data>" + detail::base64_encode(cert) + "</Data>"), std::string::npos);
  EXPECT_NE(text.find("<TrustSANs>1</TrustSANs>"), std::string::npos);
  // Adding the same host in another case leaves the first spelling in place.
  EXPECT_NE(text.find("<Host port=\"21\">Plain.Example</Host>"), std::string::npos);
  // Resumption entries sorted by host; hosts stored lower-cased.
  EXPECT_LT(text.find("a.example"), text.find("z.example"));
  EXPECT_EQ(text.find("session-only"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "trustedcerts.xml").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto fresh = reloaded();
  EXPECT_TRUE(fresh->is_trusted("H1", 21, cert, false));
  EXPECT_FALSE(fresh->is_trusted("session-only", 21, cert, false));
  EXPECT_TRUE(fresh->is_insecure_host("PLAIN.example", 21));
  EXPECT_FALSE(fresh->is_insecure_host("plain.example", 22));
  EXPECT_EQ(fresh->ftp_resumption("z.EXAMPLE", 21), true);
  EXPECT_EQ(fresh->ftp_resumption("a.example", 990), false);
  // No recorded choice is distinct from a recorded "false", and the port is part of the key.
  EXPECT_EQ(fresh->ftp_resumption("a.example", 21), std::nullopt);
}

TEST_F(TrustFixture, ReadsHandWrittenFilesLeniently) {
  const auto expired = make_cert(now() - 86400 * 60, now() - 86400);
  const auto valid = cert;
  write_file(
      dir / "trustedcerts.xml",
      "<Quillon3><TrustedCerts>"
      "<Certificate><Data> " +
          detail::base64_encode(valid) +
          " </Data>"
          "<ActivationTime>1</ActivationTime><ExpirationTime>2</ExpirationTime>"
          "<Host>Edited</Host><Port>65557</Port><TrustSANs>yes</TrustSANs></Certificate>"
          "<Certificate><Data>" +
          detail::base64_encode(expired) +
          "</Data><Host>old</Host>"
          "<Port>21</Port></Certificate>"
          "<Certificate><Data>not base64!</Data><Host>bad</Host></Certificate>"
          "<Certificate><Host>nodata</Host></Certificate>"
          "</TrustedCerts>"
          "<InsecureHosts><Host port=\"+21\"> spaced </Host><Host port=\"x\">bad</Host>"
          "<Host port=\"70000\">big</Host><Host port=\"21\"></Host><Host>noport</Host>"
          "</InsecureHosts>"
          "<InsecureHosts><Host port=\"1\">second-section</Host></InsecureHosts>"
          "<FtpSessionResumption><Host port=\"21\" resumption=\"true\">r</Host>"
          "<Host port=\"22\" resumption=\"1\">r</Host><Host port=\"22\" resumption=\"0\">r</Host>"
          "</FtpSessionResumption></Quillon3>");
  auto fresh = reloaded();
  auto list = trust_store_list(*fresh);
  // The surviving entry has an ExpirationTime of 2, a moment in 1970, so expiry is judged from the
  // certificate and not from that element.
  ASSERT_EQ(list.size(), 1u);  // expired, undecodable and data-less entries are dropped
  EXPECT_EQ(list[0].host, "Edited");
  // A certificate's port is cut to 16 bits: 65557 - 65536 = 21.
  EXPECT_EQ(list[0].port, 65557 & 0xFFFF);
  EXPECT_FALSE(list[0].trust_sans);                                 // not a number
  EXPECT_EQ(list[0].activation, cert_validity_times(valid).first);  // hand-edited times ignored
  // The host text is trimmed, and a port with a plus sign is accepted.
  EXPECT_TRUE(fresh->is_insecure_host("spaced", 21));
  // Unlike a certificate's port, an insecure host's port out of range drops the entry; 70000 does
  // not wrap to 4464.
  EXPECT_FALSE(fresh->is_insecure_host("big", 70000 & 0xFFFF));
  // Only the first InsecureHosts section counts.
  EXPECT_FALSE(fresh->is_insecure_host("second-section", 1));
  // The word "true" is not taken as 1, yet the entry is kept, with the choice off.
  EXPECT_EQ(fresh->ftp_resumption("r", 21), false);
  EXPECT_EQ(fresh->ftp_resumption("r", 22), false);  // the later element wins

  // The expired certificate stays in the file until something is saved.
  EXPECT_NE(read_file(dir / "trustedcerts.xml").find(detail::base64_encode(expired)),
            std::string::npos);
  // A save writes the file anew from what the store holds, so entries dropped at load disappear
  // from it here.
  fresh->add_insecure_host("new", 21, true);
  EXPECT_EQ(read_file(dir / "trustedcerts.xml").find(detail::base64_encode(expired)),
            std::string::npos);
}

TEST(KnownHosts, ParseLines) {
  const auto keys = known_hosts_parse(
      "# comment\n"
      "\n"
      "[build.example]:2222 ssh-ed25519 AAAAkey1 user@laptop trailing\r\n"
      "first.example,second.example ssh-rsa AAAAkey2\n"
      "|1|hashed= ssh-rsa AAAAkey3\n"
      "@cert-authority * ssh-rsa AAAAkey4\n"
      "[bad.example]2222 ssh-rsa AAAAkey5\n"
      "[bad.example]:99999 ssh-rsa AAAAkey6\n"
      "too few\n"
      "  [::1]:22   ecdsa-sha2-nistp256\tAAAAkey7  \n"
      ",empty-first ssh-rsa AAAAkey8\n"
      // Other white space than spaces and tabs ends a field as it ends the line.
      "nel.example ssh-rsa \xc2\x85 AAAAkey10\n"
      "nbsp.example ssh-rsa AAAAkey9\xc2\xa0 comment\n");
  // Seven lines yield nothing: the comment, the blank line, the hashed host, the @ marker, the
  // bracketed host without a colon before its port, the port above 65535 and the line with two
  // fields.
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(keys[0], (KnownHostKey{"build.example", "ssh-ed25519", "AAAAkey1", 2222}));
  // Of a comma-separated list only the first host is kept, and a missing port means 22.
  EXPECT_EQ(keys[1], (KnownHostKey{"first.example", "ssh-rsa", "AAAAkey2", 22}));
  EXPECT_EQ(keys[2], (KnownHostKey{"::1", "ecdsa-sha2-nistp256", "AAAAkey7", 22}));
  // An empty first name still gives a key, with an empty host; the formatter must therefore be
  // able to write one.
  EXPECT_EQ(keys[3], (KnownHostKey{"", "ssh-rsa", "AAAAkey8", 22}));
  // The bytes C2 85 are U+0085, which counts as white space here; otherwise it would be taken for
  // the key itself.
  EXPECT_EQ(keys[4], (KnownHostKey{"nel.example", "ssh-rsa", "AAAAkey10", 22}));
  EXPECT_EQ(keys[5], (KnownHostKey{"nbsp.example", "ssh-rsa", "AAAAkey9", 22}));
}

TEST(KnownHosts, FormatBracketsPortsAndIpv6) {
  // A host that would not read back standing alone (empty, or starting as a comment, a marker
  // or a bracketed host) is bracketed too.
  const KnownHostKey keys[] = {{"h", "ssh-rsa", "K1", 22},       {"h", "ssh-rsa", "K2", 2222},
                               {"::1", "ssh-ed25519", "K3", 22}, {"", "ssh-rsa", "K4", 22},
                               {"#h", "ssh-rsa", "K5", 22},      {"[h", "ssh-rsa", "K6", 22}};
  const std::string text = known_hosts_format(keys);
  EXPECT_EQ(text,
            "h ssh-rsa K1\n[h]:2222 ssh-rsa K2\n[::1]:22 ssh-ed25519 K3\n[]:22 ssh-rsa K4\n"
            "[#h]:22 ssh-rsa K5\n[[h]:22 ssh-rsa K6\n");
  // Parsing must undo formatting for all these hosts. In "[[h]:22" the second bracket belongs to
  // the host.
  EXPECT_EQ(known_hosts_parse(text), std::vector<KnownHostKey>(std::begin(keys), std::end(keys)));
  EXPECT_EQ(known_hosts_format({}), "");
}

TEST_F(TrustFixture, HostKeyChecks) {
  TrustStoreOps& ops = *store;
  EXPECT_EQ(ops.check_host_key("h", 22, "ssh-rsa", "K"), HostKeyStatus::NoKey);
  ops.set_known_host("H", 22, "ssh-rsa", "K", true);
  EXPECT_EQ(ops.check_host_key("h", 22, "ssh-rsa", "K"), HostKeyStatus::Matches);
  EXPECT_EQ(ops.check_host_key("h", 22, "ssh-rsa", "other"), HostKeyStatus::Differs);
  // A server known only by an RSA key that now shows an Ed25519 key has changed.
  EXPECT_EQ(ops.check_host_key("h", 22, "ssh-ed25519", "E"), HostKeyStatus::Differs);
  EXPECT_EQ(ops.check_host_key("h", 2222, "ssh-ed25519", "E"), HostKeyStatus::NoKey);

  // A session key is consulted first; a permanent key of the same type replaces it.
  ops.set_known_host("h", 22, "ssh-ed25519", "E1", false);
  // The session key's type is listed ahead of the permanent one, though it was added later.
  EXPECT_EQ(ops.known_key_types("h", 22), (std::vector<std::string>{"ssh-ed25519", "ssh-rsa"}));
  ops.set_known_host("h", 22, "ssh-ed25519", "E2", true);
  EXPECT_EQ(ops.check_host_key("h", 22, "ssh-ed25519", "E2"), HostKeyStatus::Matches);
  // The session entry is gone, so the order is now that of the permanent keys, oldest first.
  EXPECT_EQ(ops.known_key_types("h", 22), (std::vector<std::string>{"ssh-rsa", "ssh-ed25519"}));

  ops.set_known_host("::1", 22, "ssh-ed25519", "E3", true);
  // Each line keeps the host as it was spelt when added, and E1, a session key, does not appear.
  EXPECT_EQ(read_file(dir / "known_hosts"),
            "H ssh-rsa K\nh ssh-ed25519 E2\n[::1]:22 ssh-ed25519 E3\n");
  // Rewritten through the crash-safe sequence: the previous content is the backup.
  EXPECT_EQ(read_file(dir / "known_hosts.bak"), "H ssh-rsa K\nh ssh-ed25519 E2\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "known_hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto fresh = reloaded();
  EXPECT_EQ(fresh->check_host_key("::1", 22, "ssh-ed25519", "E3"), HostKeyStatus::Matches);
  EXPECT_EQ(fresh->check_host_key("h", 22, "ssh-ed25519", "E1"), HostKeyStatus::Differs);
}

TEST_F(TrustFixture, ResumptionChoiceWritesOnlyWhenItChanges) {
  store->set_ftp_resumption("h", 21, true);
  ASSERT_TRUE(fs::exists(dir / "trustedcerts.xml"));
  // Removing the file makes a write visible: the same choice, given under another case of the
  // host, must not bring it back, while a changed one must.
  fs::remove(dir / "trustedcerts.xml");
  store->set_ftp_resumption("H", 21, true);
  EXPECT_FALSE(fs::exists(dir / "trustedcerts.xml"));
  store->set_ftp_resumption("h", 21, false);
  EXPECT_TRUE(fs::exists(dir / "trustedcerts.xml"));
  EXPECT_EQ(store->ftp_resumption("H", 21), false);
}

TEST_F(TrustFixture, KioskModeTwoKeepsDecisionsForTheRunOnly) {
  // The option is set after the store was built and still takes effect. Both decisions below ask
  // to be permanent, so it is the option that keeps them off the disk.
  core::options_set_string(*options, core::OptionId::KioskMode, "2");
  store->trust("h", 21, cert, false, true);
  store->set_known_host("h", 22, "ssh-rsa", "K", true);
  EXPECT_TRUE(store->is_trusted("h", 21, cert, false));
  EXPECT_EQ(store->check_host_key("h", 22, "ssh-rsa", "K"), HostKeyStatus::Matches);
  EXPECT_FALSE(fs::exists(dir / "trustedcerts.xml"));
  EXPECT_FALSE(fs::exists(dir / "known_hosts"));
}

TEST_F(TrustFixture, DamagedTrustedCertsKeepsBothFilesSafe) {
  const std::string damaged = "<Quillon><TrustedCerts><Certificate>";
  write_file(dir / "trustedcerts.xml", damaged);
  // This file is well formed; it stays unread because loading stops at the damaged
  // trustedcerts.xml, which comes first.
  write_file(dir / "known_hosts", "old.example ssh-rsa OLDKEY\n");
  // The fixture's reloaded() expects the load to succeed, so the store is built by hand.
  auto fresh = std::make_shared<TrustStore>(options, dir.path());
  auto loaded = trusted_certs_load(*fresh);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Could not load " + (dir / "trustedcerts.xml").string() +
                                ". Check that the file is readable and not damaged.");
  // known_hosts was not read ...
  EXPECT_EQ(fresh->check_host_key("old.example", 22, "ssh-rsa", "OLDKEY"), HostKeyStatus::NoKey);
  // ... so new permanent decisions set both unread files aside instead of replacing them.
  fresh->set_known_host("new.example", 22, "ssh-rsa", "NEWKEY", true);
  // A second save to each file shows that setting aside happens once: the copies checked below
  // must still hold the original content, not the first save's.
  fresh->set_known_host("new.example", 22, "ssh-rsa", "NEWKEY2", true);
  fresh->trust("h", 21, cert, false, true);
  fresh->trust("h2", 21, cert, false, true);
  EXPECT_EQ(read_file(dir / "known_hosts.unreadable"), "old.example ssh-rsa OLDKEY\n");
  EXPECT_EQ(read_file(dir / "trustedcerts.xml.unreadable"), damaged);
  EXPECT_EQ(read_file(dir / "known_hosts"), "new.example ssh-rsa NEWKEY2\n");
}

TEST_F(TrustFixture, UnreadableKnownHostsIsAnError) {
  // The bytes FF and FE never occur in UTF-8. They make the whole file fail, whereas a malformed
  // line of valid text is just skipped.
  write_file(dir / "known_hosts", "h ssh-rsa \xff\xfe\n");
  auto fresh = std::make_shared<TrustStore>(options, dir.path());
  auto loaded = trusted_certs_load(*fresh);
  ASSERT_FALSE(loaded);
  // The error names known_hosts, so the absent trustedcerts.xml was no failure.
  EXPECT_EQ(loaded.error(), "Could not load " + (dir / "known_hosts").string() +
                                ". Check that the file is readable and not damaged.");
}

TEST_F(TrustFixture, ClearForgetsEverythingAndWritesBothFiles) {
  store->trust("h", 21, cert, false, true);
  store->trust("s", 21, cert, false, false);
  store->set_known_host("h", 22, "ssh-rsa", "K", true);
  ASSERT_TRUE(trust_store_clear(*store));
  EXPECT_FALSE(store->is_trusted("h", 21, cert, false));
  // Clearing also drops decisions made for the run only.
  EXPECT_FALSE(store->is_trusted("s", 21, cert, false));
  EXPECT_EQ(read_file(dir / "known_hosts"), "");
  auto fresh = reloaded();
  EXPECT_TRUE(trust_store_list(*fresh).empty());
}

TEST_F(TrustFixture, SharedBetweenThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value, since the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread has its own host, so its checks hold however the threads interleave, though
        // all of them change the same store.
        const std::string host = "h" + std::to_string(t);
        // Each pass uses a new port, so certificates pile up to 800 entries, while the host key
        // below is replaced each time. Neither is permanent, which keeps the loop off the disk.
        store->trust(host, static_cast<std::uint16_t>(i), cert, false, false);
        store->set_known_host(host, 22, "ssh-rsa", std::to_string(i), false);
        EXPECT_TRUE(store->is_trusted(host, static_cast<std::uint16_t>(i), cert, false));
        EXPECT_EQ(store->check_host_key(host, 22, "ssh-rsa", std::to_string(i)),
                  HostKeyStatus::Matches);
      }
      // The one entry all threads contend for: threads 0 and 2 add it permanently, 1 and 3 for the
      // run only. It must be known afterwards whichever comes last.
      store->add_insecure_host("shared", 21, t % 2 == 0);
    });
  }
  // Joining comes before the final check, so all additions are done, and a std::thread destroyed
  // while still joinable would end the program.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(store->is_insecure_host("shared", 21));
}

}  // namespace
}  // namespace quillon::storage
