// The iCloud Drive backend's pure pieces: service addresses, the random UUID, the sign-in's
// SRP-6a and password key on known answers (RFC 7914 and icloud_kat.py, which computes them
// with hashlib alone), the cookie jar on a table of hosts, the saved session record, reply
// headers, item records and ids, name matching, the item cache, and the readers of Apple's
// account and two-factor replies.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/srp.h>

#include <nlohmann/json.hpp>
#include <set>

#include "engine/cloud/icloud/account.hpp"
#include "engine/cloud/icloud/auth_state.hpp"
#include "engine/cloud/icloud/backend.hpp"
#include "engine/cloud/icloud/cookies.hpp"
#include "engine/cloud/icloud/items.hpp"
#include "engine/cloud/icloud/saved.hpp"
#include "engine/cloud/icloud/srp_proof.hpp"
#include "engine/crypto/kdf.hpp"

namespace quillon::engine::cloud::icloud {
namespace {

using crypto::Bytes;
using nlohmann::json;

Bytes hex(std::string_view text) { return *crypto::hex_decode(text); }
std::string hex_of(crypto::ByteView bytes) { return crypto::hex_lower(bytes); }

// --- Connection ------------------------------------------------------------------------------

TEST(ICloudAddresses, FollowTheSiteHostOrApplesServices) {
  const struct {
    std::string host;
    std::uint16_t port;
    ServiceAddresses want;
    std::string shown;
  } cases[] = {
      {"",
       443,
       {"https://idmsa.apple.com/appleauth/auth", "https://setup.icloud.com/setup/ws/1", false},
       "setup.icloud.com"},
      {"  WWW.iCloud.COM ",
       443,
       {"https://idmsa.apple.com/appleauth/auth", "https://setup.icloud.com/setup/ws/1", false},
       "setup.icloud.com"},
      {"http://127.0.0.1/",
       8080,
       {"http://127.0.0.1:8080/appleauth/auth", "http://127.0.0.1:8080/setup/ws/1", true},
       "127.0.0.1:8080"},
      {"https://gateway.example//",
       443,
       {"https://gateway.example/appleauth/auth", "https://gateway.example/setup/ws/1", false},
       "gateway.example"},
      {"gateway.example",
       9443,
       {"https://gateway.example:9443/appleauth/auth", "https://gateway.example:9443/setup/ws/1",
        false},
       "gateway.example:9443"},
      {"HTTP://host", 80, {"http://host/appleauth/auth", "http://host/setup/ws/1", true}, "host"},
  };
  for (const auto& c : cases) {
    const ServiceAddresses got = icloud_service_addresses(c.host, c.port);
    EXPECT_EQ(got, c.want) << c.host;
    EXPECT_EQ(icloud_connection_host(got.setup), c.shown) << c.host;
  }
  EXPECT_EQ(icloud_connection_host("no-scheme"), "www.icloud.com");
}

TEST(ICloudUuid, IsARandomVersionFourUuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = icloud_random_uuid();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-');
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string_view::npos) << id;
      }
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// --- SRP and the password key ------------------------------------------------------------------

TEST(ICloudSrp, TheGroupIsOpenSslsCopyOfRfc5054s2048BitGroup) {
  // OpenSSL's own SRP groups are deprecated, but they are the second opinion this test wants.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const SRP_gN* group = SRP_get_default_gN("2048");
#pragma GCC diagnostic pop
  ASSERT_NE(group, nullptr);
  Bytes theirs(static_cast<std::size_t>(BN_num_bytes(group->N)));
  BN_bn2bin(group->N, theirs.data());
  EXPECT_EQ(icloud_srp_modulus(), theirs);
  EXPECT_TRUE(BN_is_word(group->g, 2));
  EXPECT_EQ(icloud_srp().size(), 256u);
}

TEST(ICloudSrp, Pbkdf2HmacSha256OfRfc7914) {
  const struct {
    std::string password, salt;
    std::uint32_t count;
    std::string want;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d"
       "77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51"
       "c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    const auto key = crypto::pbkdf2(crypto::DigestAlgorithm::Sha256, crypto::bytes_of(c.password),
                                    crypto::bytes_of(c.salt), c.count, 64);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex_of(*key), c.want);
  }
}

const Bytes kSalt = hex("5a17009ce341b80266d01f7e932ac458");
constexpr std::string_view kPassword = "correct horse battery";

TEST(ICloudSrp, PasswordKeyOfBothSchemesAndItsRefusals) {
  const auto raw = icloud_password_key(kPassword, kSalt, 20000, "s2k");
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(hex_of(*raw), "84e3f2c4978095c8395743e57a9fa71fd5f1e0cf4b5c31e9a21c8a52e6cd693f");
  const auto text = icloud_password_key(kPassword, kSalt, 20000, "s2k_fo");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(hex_of(*text), "9a33ab47ca5eebb8862f0acb6b7fc420d277d6c654f53feff6f4b443deef4620");

  const struct {
    std::uint32_t count;
    std::string protocol;
    std::string error;
  } refused[] = {
      {20000, "S2K", "Apple asked for an unknown password scheme: S2K"},
      // The scheme is looked at before the count.
      {0, "", "Apple asked for an unknown password scheme: "},
      {0, "s2k", "Apple sent an implausible iteration count"},
      {kMaxIterations + 1, "s2k_fo", "Apple sent an implausible iteration count"},
  };
  for (const auto& c : refused) {
    const auto key = icloud_password_key(kPassword, kSalt, c.count, c.protocol);
    ASSERT_FALSE(key) << c.protocol;
    EXPECT_EQ(key.error(), c.error);
  }
}

TEST(ICloudSrp, ProofsOfAKnownExchange) {
  const crypto::SrpKeys keys = icloud_srp().client_keys(
      hex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0"));
  ASSERT_EQ(keys.public_value.size(), 256u);
  const Bytes b = hex(
      "126a2b2e75072836df384b84fa3d7c82f302da82a08a3104c983fad4341da3d4bd9415e702d7c1fc5e61741f9f72"
      "0282326f361b13c03415aa2a2302ac6ccf35d3cb1b710675a096e14e82b923fe7ecaf6cf4e1a7518dd11b42a00b5"
      "8210c56c1e520135f7564510fcdce64d0ee92131536d2eddfa483d38fa35645dbf3955eace739b1ecd73627896af"
      "821dac7e64674a3b46cf4ed999862c6ba10f4b23e58adbbf7440cf05820b13b34bfa2c361fbd8da1b6915eebdf65"
      "094bdb41f360f787da9f79683d661f0a94e6f79031f1676e818cf3757f6f9a2a97d4d863cf81be1e5610cce1e392"
      "fdba3539413f1717da8570dc914c8f5c07707561fe0dcd29cd29");
  const auto key = icloud_password_key(kPassword, kSalt, 20000, "s2k");
  ASSERT_TRUE(key);
  auto proofs = icloud_srp_proofs(keys, "alice@example.com", *key, kSalt, b);
  ASSERT_TRUE(proofs) << proofs.error();
  EXPECT_EQ(hex_of(proofs->m1), "c5a88a65eac22ab25afa1628c09ea21e6664ddf0af2c6aa2909389ab30697967");
  EXPECT_EQ(hex_of(proofs->m2), "988c165b97201dc0836fc8b9dd9ff82493d444b5b0b9fdc5a829f194ab3b4bcf");
  // Leading zero bytes do not change the challenge.
  Bytes padded(3, 0);
  padded.insert(padded.end(), b.begin(), b.end());
  auto same = icloud_srp_proofs(keys, "alice@example.com", *key, kSalt, padded);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->m1, proofs->m1);
  // The account name is part of M1.
  auto other = icloud_srp_proofs(keys, "bob@example.com", *key, kSalt, b);
  ASSERT_TRUE(other);
  EXPECT_NE(other->m1, proofs->m1);

  Bytes too_long(257, 0);
  too_long[0] = 1;
  for (const Bytes& bad : {Bytes{}, Bytes(256, 0), icloud_srp_modulus(), too_long}) {
    auto refused = icloud_srp_proofs(keys, "alice@example.com", *key, kSalt, bad);
    ASSERT_FALSE(refused) << bad.size();
    EXPECT_EQ(refused.error(), "Apple sent an invalid sign-in challenge");
  }
}

// --- Cookies ---------------------------------------------------------------------------------

TEST(ICloudCookies, GoOnlyWhereTheirScopeReaches) {
  CookieJar jar;
  const std::string setup = "https://setup.icloud.com/setup/ws/1/accountLogin";
  jar.take_set_cookie("X-APPLE-WEBAUTH-TOKEN=\"v=2:t=abc\"; Domain=.icloud.com; Path=/; Secure",
                      setup);
  jar.take_set_cookie("host=1; Path=/", setup);
  jar.take_set_cookie("setup=2", setup);  // the folder of the request's path
  jar.take_set_cookie("docs=3; Domain=icloud.com; Path=/ws", setup);
  // A Domain that does not cover the host, or a single label: not kept.
  jar.take_set_cookie("foreign=4; Domain=apple.com", setup);
  jar.take_set_cookie("tld=5; Domain=com", setup);
  jar.take_set_cookie("sneaky=6; Domain=evil-icloud.com", setup);
  EXPECT_EQ(jar.cookies().size(), 4u);

  const struct {
    std::string url;
    std::string sent;
  } cases[] = {
      {"https://setup.icloud.com/setup/ws/1/validate",
       "X-APPLE-WEBAUTH-TOKEN=v=2:t=abc; host=1; setup=2"},
      {"https://SETUP.icloud.com/setup/ws/10", "X-APPLE-WEBAUTH-TOKEN=v=2:t=abc; host=1"},
      {"https://p42-drivews.icloud.com/retrieveItemDetailsInFolders",
       "X-APPLE-WEBAUTH-TOKEN=v=2:t=abc"},
      {"https://p42-docws.icloud.com/ws/com.apple.CloudDocs/upload/web",
       "X-APPLE-WEBAUTH-TOKEN=v=2:t=abc; docs=3"},
      {"https://icloud.com/wsx", "X-APPLE-WEBAUTH-TOKEN=v=2:t=abc"},
      // Secure cookies never over plain HTTP.
      {"http://setup.icloud.com/setup/ws/1/validate", "host=1; setup=2"},
      // Other hosts get nothing: content hosts, an address a redirect names, look-alikes.
      {"https://cvws.icloud-content.com/B/abc", ""},
      {"https://icloud.com.evil.example/", ""},
      {"https://evil-icloud.com/", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jar.header_for(c.url), c.sent) << c.url;
  EXPECT_TRUE(jar.contains("docs"));
  EXPECT_FALSE(jar.contains("DOCS"));
}

TEST(ICloudCookies, AddressesAreHostOnly) {
  CookieJar jar;
  jar.take_set_cookie("a=1", "http://127.0.0.1:8080/setup/ws/1/accountLogin");
  jar.take_set_cookie("b=2; Domain=127.0.0.1", "http://127.0.0.1:8080/x");
  jar.take_set_cookie("c=3; Domain=0.0.1", "http://127.0.0.1:8080/x");
  EXPECT_EQ(jar.header_for("http://127.0.0.1:9090/setup/ws/1/validate"), "a=1; b=2");
  EXPECT_EQ(jar.header_for("http://[::1]:8080/setup/ws/1/validate"), "");
}

TEST(ICloudCookies, ValuesAreReplacedInPlaceAndRemovedWhenEmpty) {
  CookieJar jar;
  const std::string url = "https://idmsa.apple.com/appleauth/auth/signin/init";
  for (const char* header : {"a=1", "b=\"two\"; Path=/; HttpOnly", "c=3", " a = 4 ",
                             "c=", "d=", "bad\x01=1", "novalue", "=x", "e=caf\xC3\xA9"}) {
    jar.take_set_cookie(header, url);
  }
  EXPECT_EQ(jar.header_for(url), "a=4; b=two");
  jar.take_set_cookie("a=", url);
  EXPECT_EQ(jar.header_for(url), "b=two");
}

TEST(ICloudReplyHeaders, TakeCookiesAndNonEmptySessionHeaders) {
  ICloudAuthState state;
  state.scnt = "old-scnt";
  state.trust_token = "old-trust";
  HttpHeaders headers;
  headers.add("Set-Cookie", "aasp=1; Path=/");
  headers.add("set-cookie", "acn01=2; Path=/");
  headers.add("X-Apple-ID-Account-Country", "USA");
  headers.add("X-Apple-ID-Session-Id", "sid-1");
  headers.add("X-Apple-Session-Token", "token-1");
  headers.add("scnt", "");                              // empty: kept as it was
  headers.add("X-Apple-TwoSV-Trust-Token", "bad\x7f");  // not visible ASCII: kept
  headers.add("X-Apple-Auth-Attributes", "attrs");
  icloud_capture_headers(state, headers, "https://idmsa.apple.com/appleauth/auth/signin/complete");
  EXPECT_EQ(state.account_country, "USA");
  EXPECT_EQ(state.session_id, "sid-1");
  EXPECT_EQ(state.session_token, "token-1");
  EXPECT_EQ(state.auth_attributes, "attrs");
  EXPECT_EQ(state.scnt, "old-scnt");
  EXPECT_EQ(state.trust_token, "old-trust");
  EXPECT_EQ(state.cookies.header_for("https://idmsa.apple.com/"), "aasp=1; acn01=2");
  // A later reply without the headers leaves them.
  icloud_capture_headers(state, HttpHeaders{}, "https://idmsa.apple.com/");
  EXPECT_EQ(state.session_token, "token-1");
  EXPECT_EQ(state.frame_text(), "auth-");
}

// --- The saved session -----------------------------------------------------------------------

TEST(ICloudSaved, ReadsOnlyRecordsAndTheirCookies) {
  const std::string setup = "https://setup.icloud.com/setup/ws/1/validate";
  const struct {
    std::string text;
    std::optional<std::string> password;  // none: not a record
    std::string trust;
    std::string cookies_at_setup;
  } cases[] = {
      {"hunter2", std::nullopt, "", ""},
      {"{not json", std::nullopt, "", ""},
      {R"({"trust_token":"t"})", std::nullopt, "", ""},
      {R"({"password":"a","password":"b"})", std::nullopt, "", ""},
      {R"({"password":"a","trust_token":5})", std::nullopt, "", ""},
      {R"({"password":"a"} x)", std::nullopt, "", ""},
      {R"(["password"])", std::nullopt, "", ""},
      {R"(  {"password":"p"}  )", "p", "", ""},
      {R"({"password":"p","trust_token":"t","cookies":"a=1; b; =2; c=","other":[1]})", "p", "t",
       "a=1"},
      {R"({"password":"p","cookies":" x=y=z ;w=1"})", "p", "", "x=y=z; w=1"},
  };
  for (const auto& c : cases) {
    const auto saved = icloud_saved_from_json(c.text, setup);
    ASSERT_EQ(saved.has_value(), c.password.has_value()) << c.text;
    if (!saved) continue;
    EXPECT_EQ(saved->password, *c.password);
    EXPECT_EQ(saved->trust_token, c.trust);
    EXPECT_EQ(saved->cookies.header_for(setup), c.cookies_at_setup) << c.text;
    // Cookies saved without a scope are offered to the setup service alone.
    EXPECT_EQ(saved->cookies.header_for("https://p1-drivews.icloud.com/x"), "") << c.text;
  }
}

TEST(ICloudSaved, WritesTheRecordAndKeepsEachCookiesScope) {
  EXPECT_EQ(icloud_saved_to_json(Saved{"p\"w", "", {}}), R"({"password":"p\"w"})");

  Saved saved{"pw", "trust-1", {}};
  saved.cookies.take_set_cookie("X-APPLE-WEBAUTH-TOKEN=v; Domain=icloud.com; Path=/; Secure",
                                "https://setup.icloud.com/setup/ws/1/accountLogin");
  saved.cookies.take_set_cookie("aasp=2", "https://idmsa.apple.com/appleauth/auth/signin");
  const std::string text = icloud_saved_to_json(saved);
  EXPECT_EQ(
      text,
      R"({"password":"pw","trust_token":"trust-1","cookies":"X-APPLE-WEBAUTH-TOKEN=v; aasp=2",)"
      R"("cookie_scopes":[{"domain":"icloud.com","host_only":false,"path":"/","secure":true},)"
      R"({"domain":"idmsa.apple.com","host_only":true,"path":"/appleauth/auth","secure":false}]})");
  const auto back = icloud_saved_from_json(text, "https://setup.icloud.com/setup/ws/1/validate");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, saved);
  EXPECT_EQ(back->cookies.header_for("https://p9-docws.icloud.com/ws"), "X-APPLE-WEBAUTH-TOKEN=v");

  // Scopes that do not fit the cookies are not used.
  const auto misfit = icloud_saved_from_json(
      R"({"password":"p","cookies":"a=1; b=2","cookie_scopes":[{"domain":"x.example","host_only":true,"path":"/","secure":false}]})",
      "https://setup.icloud.com/setup/ws/1/validate");
  ASSERT_TRUE(misfit);
  EXPECT_EQ(misfit->cookies.header_for("https://x.example/"), "");
  EXPECT_EQ(misfit->cookies.header_for("https://setup.icloud.com/setup/ws/1/validate"), "a=1; b=2");
}

// --- Items -----------------------------------------------------------------------------------

TEST(ICloudItems, ReadItemObjects) {
  const struct {
    std::string json;
    std::optional<ICloudItem> want;
  } cases[] = {
      {R"({"drivewsid":"FILE::z::1","name":"Report","extension":"pdf","type":"FILE","size":12,
           "etag":"e1","dateModified":"2024-03-01T10:20:30Z"})",
       ICloudItem{12, "FILE::z::1", "e1", "Report.pdf",
                  core::FileTime(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} +
                                 std::chrono::hours(10) + std::chrono::minutes(20) +
                                 std::chrono::seconds(30)),
                  false}},
      {R"({"drivewsid":"FOLDER::z::2","name":"Docs","extension":"","type":"FOLDER"})",
       ICloudItem{std::nullopt, "FOLDER::z::2", "", "Docs", std::nullopt, true}},
      {R"({"drivewsid":"a","name":"Pages","type":"APP_LIBRARY","etag":7})",
       ICloudItem{std::nullopt, "a", "", "Pages", std::nullopt, true}},
      {R"({"drivewsid":"a","name":"c","type":"APP_CONTAINER","dateModified":"yesterday"})",
       ICloudItem{std::nullopt, "a", "", "c", std::nullopt, true}},
      {R"({"drivewsid":"a","name":"f","type":"folder","size":"123"})",
       ICloudItem{123, "a", "", "f", std::nullopt, false}},
      {R"({"drivewsid":"a","name":"f","type":"FILE","size":"+7"})",
       ICloudItem{7, "a", "", "f", std::nullopt, false}},
      {R"({"drivewsid":"a","name":"f","type":"FILE","size":18446744073709551615})",
       ICloudItem{18446744073709551615ull, "a", "", "f", std::nullopt, false}},
      {R"({"drivewsid":"a","name":"f","type":"FILE","dateModified":"Fri, 01 Mar 2024 10:20:30 GMT"})",
       ICloudItem{std::nullopt, "a", "", "f",
                  core::FileTime(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} +
                                 std::chrono::hours(10) + std::chrono::minutes(20) +
                                 std::chrono::seconds(30)),
                  false}},
      {R"({"drivewsid":"a","name":"f"})", std::nullopt},
      {R"({"drivewsid":"a","name":5,"type":"FILE"})", std::nullopt},
      {R"({"name":"f","type":"FILE"})", std::nullopt},
      {R"(["drivewsid"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icloud_parse_item(json::parse(c.json)), c.want) << c.json;
  }
  for (const char* size : {"-5", "1.5", "18446744073709551616", "\"-5\"", "\"1.5\"",
                           "\"18446744073709551616\"", "\"+\"", "\"\"", "\" 7\"", "true"}) {
    const auto item = icloud_parse_item(json::parse(
        std::string(R"({"drivewsid":"a","name":"f","type":"FILE","size":)") + size + "}"));
    ASSERT_TRUE(item) << size;
    EXPECT_FALSE(item->size) << size;
  }
}

TEST(ICloudItems, SplitItemIds) {
  const struct {
    std::string id;
    ItemId want;
  } cases[] = {
      {"FILE::com.apple.CloudDocs::ABC", {"FILE", "com.apple.CloudDocs", "ABC"}},
      {"FOLDER::::X", {"FOLDER", "com.apple.CloudDocs", "X"}},
      {"a::b::c::d", {"a", "b", "c::d"}},
      {"plain-id", {"", "com.apple.CloudDocs", "plain-id"}},
      {"one::two", {"", "com.apple.CloudDocs", "one::two"}},
  };
  for (const auto& c : cases) EXPECT_EQ(icloud_split_item_id(c.id), c.want) << c.id;
}

TEST(ICloudItems, NamesMatchByTheirComparisonForm) {
  EXPECT_EQ(icloud_name_key("Cafe\xCC\x81"), icloud_name_key("CAF\xC3\x89"));

  const auto item = [](std::string name) {
    ICloudItem out;
    out.name = std::move(name);
    out.drivewsid = "id-" + out.name;
    return out;
  };
  const std::vector<ICloudItem> items = {item("Work"), item("notes.txt"), item("Notes.TXT"),
                                         item("Caf\xC3\xA9")};
  const struct {
    std::string name;
    std::optional<std::string> found;
    bool refused = false;
  } cases[] = {
      {"work", "Work"},
      {"Work", "Work"},
      {"notes.txt", "notes.txt"},  // the exact name wins
      {"NOTES.TXT", std::nullopt, true},
      {"Cafe\xCC\x81", "Caf\xC3\xA9"},
      {"Other", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = icloud_find_by_name(items, c.name);
    ASSERT_EQ(!found, c.refused) << c.name;
    if (!found) {
      EXPECT_EQ(found.error(), "Several items are called " + c.name + ".");
      continue;
    }
    EXPECT_EQ(*found ? std::optional((*found)->name) : std::nullopt, c.found) << c.name;
  }
}

TEST(ICloudItems, ContentTypesByExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"Report.PDF", "application/pdf"},
      {"a.tar.gz", "text/plain"},
      {"README", "text/plain"},
      {"ends.", "text/plain"},
      {"photo.JPEG", "image/jpeg"},
      {"clip.m4v", "video/mp4"},
      {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"x.\xC3\x89", "text/plain"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(icloud_upload_content_type(name), type) << name;
}

// --- Account and two-factor replies -----------------------------------------------------------

TEST(ICloudAccount, ReadTrustedPhones) {
  const struct {
    std::string json;
    std::optional<TrustedPhone> want;
  } cases[] = {
      {R"({"id":1,"numberWithDialCode":"+44 •••• ••1234","obfuscatedNumber":"••34","pushMode":"voice"})",
       TrustedPhone{"+44 •••• ••1234", 1, "voice"}},
      {R"({"id":-2,"obfuscatedNumber":"••34","pushMode":""})", TrustedPhone{"••34", -2, "sms"}},
      {R"({"id":9223372036854775807,"numberWithDialCode":""})",
       TrustedPhone{"", 9223372036854775807, "sms"}},
      {R"({"id":3})", TrustedPhone{"", 3, "sms"}},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":"1"})", std::nullopt},
      {R"({"numberWithDialCode":"+1"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icloud_read_trusted_phone(json::parse(c.json)), c.want) << c.json;
  }
}

TEST(ICloudAccount, ReadTwoFactorOptions) {
  const TrustedPhone one{"+1 1", 1, "sms"};
  const TrustedPhone two{"+1 2", 2, "sms"};
  const struct {
    std::string json;
    TwoFactorOptions want;
  } cases[] = {
      {R"({"trustedPhoneNumbers":[{"id":1,"numberWithDialCode":"+1 1"},{"id":"x"},{"id":2,"numberWithDialCode":"+1 2"}],"noTrustedDevices":true})",
       {{one, two}, true}},
      {R"({"trustedPhoneNumbers":[],"trustedPhoneNumber":{"id":1,"numberWithDialCode":"+1 1"}})",
       {{one}, false}},
      {R"({"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":2,"numberWithDialCode":"+1 2"}],"noTrustedDevices":true}})",
       {{two}, true}},
      {R"({"authenticationType":null,"phoneNumberVerification":{"trustedPhoneNumber":{"id":1,"numberWithDialCode":"+1 1"}}})",
       {{one}, false}},
      {R"({"authenticationType":"hsa2","trustedPhoneNumbers":[{"id":1,"numberWithDialCode":"+1 1"}],"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":2}]}})",
       {{one}, false}},
      {R"({"noTrustedDevices":"true"})", {{}, false}},
      {R"([{"id":1}])", {{}, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icloud_read_two_factor_options(json::parse(c.json)), c.want) << c.json;
  }
}

TEST(ICloudAccount, ListNumbers) {
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"2", 2},
      {"+2", 2},
      {"002", 2},
      {"1", 1},
      {"0", std::nullopt},
      {"3", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"two", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(icloud_list_number(text, 2), want) << text;
}

TEST(ICloudAccount, TwoFactorIsRequiredOnlyByAVersionTwoChallenge) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"dsInfo":{"hsaVersion":2},"hsaChallengeRequired":true})", true},
      {R"({"dsInfo":{"hsaVersion":1},"hsaChallengeRequired":true})", false},
      {R"({"dsInfo":{},"hsaChallengeRequired":true})", false},
      {R"({"dsInfo":{"hsaVersion":"2"},"hsaChallengeRequired":true})", false},
      {R"({"dsInfo":{"hsaVersion":2},"hsaChallengeRequired":"true"})", false},
      {R"({"dsInfo":{"hsaVersion":2},"hsaChallengeRequired":false})", false},
      {R"({"hsaChallengeRequired":true})", false},
      {R"([true])", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(icloud_two_factor_required(false, json::parse(text)), want) << text;
  }
  EXPECT_TRUE(icloud_two_factor_required(true, json::object()));
}

TEST(ICloudAccount, ServiceUrls) {
  const json webservices = json::parse(
      R"({"drivews":{"url":"https://p1-drivews.icloud.com:443//"},"docws":{"url":5},"ckdatabasews":"x"})");
  EXPECT_EQ(icloud_service_url(webservices, "drivews"), "https://p1-drivews.icloud.com:443");
  EXPECT_EQ(icloud_service_url(webservices, "docws"), "");
  EXPECT_EQ(icloud_service_url(webservices, "ckdatabasews"), "");
  EXPECT_EQ(icloud_service_url(webservices, "none"), "");
  EXPECT_EQ(icloud_service_url(json::array(), "drivews"), "");
}

}  // namespace
}  // namespace quillon::engine::cloud::icloud
