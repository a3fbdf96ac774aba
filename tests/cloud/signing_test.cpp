// The shared signing unit: HMAC-SHA256, base64 and the HTTP date, the S3 encoding, Signature
// Version 4 checked on the provider's published examples and against curl's own --aws-sigv4
// signer, and RSA keys read from PEM whose signatures the public key verifies.
#include "engine/cloud/signing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/percent.hpp"
#include "support/fake_http_service.hpp"
#include "support/rsa_keys.hpp"
#include "support/ssh_peer.hpp"

namespace quillon::engine::cloud {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(SigningTest, HmacSha256MatchesRfc4231) {
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(hex_lower(hmac_sha256(std::string(131, '\xaa'),
                                  "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(sha256_hex(""), kEmptyPayloadSha256);
}

TEST(SigningTest, Base64AndHttpDateKnownAnswers) {
  const struct {
    std::string bytes;
    std::string want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.bytes), c.want) << c.want;
  // 44 characters for an HMAC-SHA256.
  EXPECT_EQ(base64_encode(hmac_sha256("key", "text")).size(), 44u);

  using namespace std::chrono;
  // English names and two-digit fields whatever the locale; 1709629623 is 2024-03-05 09:07:03.
  EXPECT_EQ(http_date_text(system_clock::time_point(seconds(1709629623))),
            "Tue, 05 Mar 2024 09:07:03 GMT");
  EXPECT_EQ(http_date_text(system_clock::time_point(seconds(0)) + milliseconds(999)),
            "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(SigningTest, RsaKeyFromPkcs8PemSignsWhatThePublicKeyVerifies) {
  auto key = rsa_private_key_from_pem(test::rsa_test_key_pem(test::RsaPemForm::Pkcs8));
  ASSERT_TRUE(key.has_value()) << key.error();
  const std::string signature = key->sign_sha256("date: x\nhost: y");
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(test::rsa_test_key_verifies("date: x\nhost: y", signature));
  EXPECT_FALSE(test::rsa_test_key_verifies("date: x\nhost: z", signature));
  auto other = rsa_private_key_from_pem(test::rsa_other_key_pem());
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(
      test::rsa_test_key_verifies("date: x\nhost: y", other->sign_sha256("date: x\nhost: y")));

  // PKCS#1 is read from its DER only when asked for.
  auto pkcs1 = pem_decode_block(test::rsa_test_key_pem(test::RsaPemForm::Pkcs1), "RSA PRIVATE KEY");
  ASSERT_TRUE(pkcs1.has_value()) << pkcs1.error();
  auto from_pkcs1 = rsa_private_key_from_der(*pkcs1, true);
  ASSERT_TRUE(from_pkcs1.has_value()) << from_pkcs1.error();
  EXPECT_TRUE(test::rsa_test_key_verifies("m", from_pkcs1->sign_sha256("m")));
  EXPECT_FALSE(rsa_private_key_from_der(*pkcs1, false).has_value());
}

TEST(SigningTest, RsaKeyFromPemRefusesWhatIsNotAnRsaPkcs8Key) {
  const std::string pkcs8 = test::rsa_test_key_pem(test::RsaPemForm::Pkcs8);
  std::string broken = pkcs8;
  broken[broken.find('\n') + 5] = '*';
  std::string truncated = pkcs8;
  truncated.erase(truncated.find('\n') + 10, 300);
  const std::string ec_key =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgevZzL1gdAFr88hb2\n"
      "OF/2NxApJCzGCEDdfSp6VQO30hyhRANCAAQRWz+jn65BtOMvdyHKcvjBeBSDZH2r\n"
      "1RTwjmYSi9R/zpBnuQ4EiMnCqfMPWiZqB4QdbAd0E7oH50VpuZ1P087G\n"
      "-----END PRIVATE KEY-----\n";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {test::rsa_test_key_pem(test::RsaPemForm::Pkcs1),
       "expected a PEM block labelled \"PRIVATE KEY\", found \"RSA PRIVATE KEY\""},
      {"no key here", "no PEM block found"},
      {pkcs8.substr(0, pkcs8.find("-----END")), "has no \"-----END PRIVATE KEY-----\" line"},
      {broken, "the PEM body isn't valid base64"},
      {truncated, "not a PKCS#8 private key"},
      {ec_key, "the key isn't an RSA key"},
  };
  for (const auto& c : cases) {
    auto key = rsa_private_key_from_pem(c.text);
    ASSERT_FALSE(key.has_value()) << c.reason;
    EXPECT_NE(key.error().find(c.reason), std::string::npos) << key.error();
  }
}

TEST(SigningTest, UriEncodingKeepsOnlyUnreservedBytesAndOptionallySlashes) {
  const struct {
    std::string text;
    bool keep_slash;
    std::string want;
  } cases[] = {
      {"a b/c+d~e", true, "a%20b/c%2Bd~e"},
      {"a b/c+d~e", false, "a%20b%2Fc%2Bd~e"},
      {"dir/a b+c.txt", true, "dir/a%20b%2Bc.txt"},
      {"//x//", true, "//x//"},
      {"=&?%", false, "%3D%26%3F%25"},
      {"\xc3\xa9t\xc3\xa9", true, "%C3%A9t%C3%A9"},
      {"AZaz09-._~", false, "AZaz09-._~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s3_uri_encode(c.text, c.keep_slash), c.want) << c.text;
  }
}

TEST(SigningTest, CanonicalQuerySortsEncodedNamesThenValues) {
  EXPECT_EQ(sigv4_canonical_query({}), "");
  EXPECT_EQ(sigv4_canonical_query({{"prefix", "a/b"}, {"delimiter", "/"}, {"list-type", "2"}}),
            "delimiter=%2F&list-type=2&prefix=a%2Fb");
  EXPECT_EQ(sigv4_canonical_query({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(sigv4_canonical_query({{"b", "z"}, {"b", "a b"}, {"a+", "1"}}), "a%2B=1&b=a%20b&b=z");
}

TEST(SigningTest, AmzDateIsUtc) {
  using namespace std::chrono;
  EXPECT_EQ(sigv4_amz_date(system_clock::time_point(seconds(1706745599))), "20240131T235959Z");
}

TEST(SigningTest, SigningKeyMatchesPublishedDerivation) {
  EXPECT_EQ(hex_lower(sigv4_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215",
                                        "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The provider's published S3 examples: bucket examplebucket, 24 May 2013.
TEST(SigningTest, S3PublishedExamples) {
  const SigV4Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  const std::string host = "examplebucket.s3.amazonaws.com";
  const std::string date = "20130524T000000Z";
  const std::string put_hash = sha256_hex("Welcome to Amazon S3.");
  ASSERT_EQ(put_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  const struct {
    std::string name;
    std::string method;
    std::string path;
    std::vector<QueryParam> query;
    Headers headers;
    std::string hash;
    std::string signed_headers;
    std::string signature;
  } cases[] = {
      {"GET Object",
       "GET",
       "/test.txt",
       {},
       {{"Host", host},
        {"Range", "bytes=0-9"},
        {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
        {"x-amz-date", date}},
       std::string(kEmptyPayloadSha256),
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT Object",
       "PUT",
       "/" + s3_uri_encode("test$file.text", true),
       {},
       {{"Host", host},
        {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-date", date},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", put_hash}},
       put_hash,
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET Bucket Lifecycle",
       "GET",
       "/",
       {{"lifecycle", ""}},
       {{"Host", host},
        {"x-amz-date", date},
        {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)}},
       std::string(kEmptyPayloadSha256),
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET Bucket",
       "GET",
       "/",
       {{"prefix", "J"}, {"max-keys", "2"}},
       {{"Host", host},
        {"x-amz-date", date},
        {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)}},
       std::string(kEmptyPayloadSha256),
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    const std::string query = sigv4_canonical_query(c.query);
    const auto sig = sigv4_authorization({c.method, c.path, query, c.headers, c.hash}, creds,
                                         "us-east-1", "s3", date);
    EXPECT_EQ(sig.signed_headers, c.signed_headers) << c.name;
    EXPECT_EQ(sig.signature, c.signature) << c.name;
    EXPECT_EQ(sig.header,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature)
        << c.name;
  }
}

// Signatures that follow each other with another secret, day, region or service each use
// their own key: each is the one a thread that signed nothing before gives, and the published
// one is given again after them.
TEST(SigningTest, EachSignatureUsesTheKeyOfItsOwnSecretDayRegionAndService) {
  const std::string host = "examplebucket.s3.amazonaws.com";
  const Headers headers{{"Host", host},
                        {"Range", "bytes=0-9"},
                        {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
                        {"x-amz-date", "20130524T000000Z"}};
  const SigV4Request request{"GET", "/test.txt", "", headers, kEmptyPayloadSha256};
  const std::string published = "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41";
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const auto sign = [&](std::string_view with, std::string_view region, std::string_view service,
                        std::string_view date) {
    return sigv4_authorization(request, {"AKIAIOSFODNN7EXAMPLE", with}, region, service, date)
        .signature;
  };
  const struct {
    const char* name;
    std::string secret;
    const char* region;
    const char* service;
    const char* date;
  } others[] = {
      {"secret", "another/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3", "20130524T000000Z"},
      {"day", secret, "us-east-1", "s3", "20130525T000000Z"},
      {"region", secret, "eu-west-1", "s3", "20130524T000000Z"},
      {"service", secret, "us-east-1", "iam", "20130524T000000Z"},
  };
  for (const auto& other : others) {
    // As a thread that signed nothing before gives it.
    std::string fresh;
    std::thread([&] {
      fresh = sign(other.secret, other.region, other.service, other.date);
    }).join();
    EXPECT_NE(fresh, published) << other.name;
    ASSERT_EQ(sign(secret, "us-east-1", "s3", "20130524T000000Z"), published) << other.name;
    EXPECT_EQ(sign(other.secret, other.region, other.service, other.date), fresh) << other.name;
    EXPECT_EQ(sign(other.secret, other.region, other.service, other.date), fresh) << other.name;
  }
  EXPECT_EQ(sign(secret, "us-east-1", "s3", "20130524T000000Z"), published);
}

// The generic published suite: white space in header values is collapsed and trimmed.
TEST(SigningTest, GenericSuiteVanillaAndHeaderTrim) {
  const SigV4Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  const std::string date = "20150830T123600Z";
  const std::string empty_hash(kEmptyPayloadSha256);
  auto vanilla = sigv4_authorization(
      {"GET", "/", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", date}}, empty_hash},
      creds, "us-east-1", "service", date);
  EXPECT_EQ(vanilla.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  auto trimmed = sigv4_authorization({"GET",
                                      "/",
                                      "",
                                      {{"Host", "example.amazonaws.com"},
                                       {"My-Header1", " value1"},
                                       {"My-Header2", " \"a   b   c\""},
                                       {"X-Amz-Date", date}},
                                      empty_hash},
                                     creds, "us-east-1", "service", date);
  EXPECT_EQ(trimmed.signed_headers, "host;my-header1;my-header2;x-amz-date");
  EXPECT_EQ(trimmed.signature, "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736");
}

// Every white space of a header value counts, not only the ASCII space: tabs, line ends, and
// Unicode spaces (no-break U+00A0, NEL U+0085, ideographic U+3000) collapse and trim like it.
TEST(SigningTest, CanonicalHeaderValuesCollapseEveryWhiteSpace) {
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"a b c", "a b c"},
      {"", ""},
      {" lead", "lead"},
      {"trail ", "trail"},
      {"a  b", "a b"},
      {"a\tb", "a b"},
      {"a\r\nb", "a b"},
      {"\va\f", "a"},
      {"a\u00a0b", "a b"},
      {"a\u0085b", "a b"},
      {"\u3000a", "a"},
      {"caf\u00e9 au lait", "caf\u00e9 au lait"},
      {"\x1f", "\x1f"},
  };
  for (const auto& c : cases) {
    const SigV4Request request{"GET", "/", "", {{"X-Note", c.value}}, kEmptyPayloadSha256};
    EXPECT_EQ(sigv4_canonical_request(request, nullptr),
              "GET\n/\n\nx-note:" + c.want + "\n\nx-note\n" + std::string(kEmptyPayloadSha256))
        << ::testing::PrintToString(c.value);
  }
}

// curl signs each request on its own; the same request, taken as the server received it, must
// get the same signature from us. curl 7.88 signs the query as written, so the queries are
// written here in canonical order; ours is rebuilt from the decoded pairs.
TEST(SigningTest, AgreesWithCurlAwsSigv4) {
  test::FakeHttpService service;
  service.fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, ""); });
  const struct {
    std::string name;
    std::string path_and_query;
    std::vector<std::string> extra;  // more curl arguments
  } cases[] = {
      {"plain key", "/bucket/a.txt", {}},
      {"escaped key", "/bucket/dir/x%20y%2Bz.txt", {}},
      {"empty values", "/bucket?delete=&uploads=", {}},
      {"repeated names", "/bucket?a=1&b=1&b=2", {}},
      {"spaces and plus in values", "/bucket?marker=x%2Fy&prefix=a%20b%2Bc", {}},
      {"plus and space in the key", "/bucket/a%2Bb%20c~d", {}},
      {"session token", "/bucket/k", {"-H", "x-amz-security-token: FQoGZXIvYXdzEJr//token=="}},
      {"spaced header", "/bucket/k", {"-H", "x-amz-meta-note:   two   spaces  "}},
      {"body", "/bucket/put", {"-X", "PUT", "--data-binary", "hello"}},
  };
  for (const auto& c : cases) {
    service.clear();
    std::vector<std::string> args = {"curl",        "-s",
                                     "--noproxy",   "*",
                                     "--aws-sigv4", "aws:amz:eu-central-1:s3",
                                     "--user",      "AKIDEXAMPLE:secret/with+chars"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(service.url(c.path_and_query));
    const auto [status, output] = test::run_program(args);
    ASSERT_EQ(status, 0) << c.name << ": curl is needed here: " << output;
    ASSERT_EQ(service.request_count(), 1u) << c.name;
    const auto request = service.requests().front();
    const std::string authorization = request.header("authorization").value_or("");
    const auto signed_at = authorization.find("SignedHeaders=");
    const auto signature_at = authorization.find(", Signature=");
    ASSERT_NE(signed_at, std::string::npos) << authorization;
    ASSERT_NE(signature_at, std::string::npos) << authorization;
    const std::string names = authorization.substr(signed_at + 14, signature_at - signed_at - 14);
    Headers headers;
    for (std::size_t start = 0; start <= names.size();) {
      const auto end = std::min(names.find(';', start), names.size());
      const std::string name = names.substr(start, end - start);
      headers.emplace_back(name, request.header(name).value_or(""));
      start = end + 1;
    }
    std::vector<QueryParam> query;
    for (std::size_t start = 0; start < request.query.size();) {
      const auto end = std::min(request.query.find('&', start), request.query.size());
      const std::string pair = request.query.substr(start, end - start);
      const auto eq = pair.find('=');
      query.emplace_back(
          core::percent_decode_lossy(pair.substr(0, eq)),
          eq == std::string::npos ? "" : core::percent_decode_lossy(pair.substr(eq + 1)));
      start = end + 1;
    }
    const std::string hash =
        request.header("x-amz-content-sha256").value_or(sha256_hex(request.body));
    const std::string amz_date = request.header("x-amz-date").value_or("");
    const std::string canonical_query = sigv4_canonical_query(query);
    const auto ours =
        sigv4_authorization({request.method, request.path, canonical_query, headers, hash},
                            {"AKIDEXAMPLE", "secret/with+chars"}, "eu-central-1", "s3", amz_date);
    EXPECT_EQ(ours.header, authorization) << c.name;
  }
}

}  // namespace
}  // namespace quillon::engine::cloud
