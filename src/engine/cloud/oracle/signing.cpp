// Oracle requests: the API key, the HTTP signature over the chosen headers, and sending.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/oracle/oracle.hpp"
#include "engine/cloud/service_error.hpp"

namespace quillon::engine::cloud::oracle {

namespace {

// Loads the RSA API key from PEM text, signs requests with it and sends them.
// oracle_load_private_key picks the decoder by the PEM label. sign_request gathers the covered
// headers in one list, which supplies both the signed text and the header names in the
// authorization value, so the two agree in content and order. send builds on sign_request and
// hands a status outside 200-299 to read_error_reply, so its callers receive a reply only on
// success.
constexpr std::string_view kDecryptFailed =
    "Could not decrypt the private key; check the passphrase.";

// Unwraps the PEM block, decrypts it and encodes the result as plain DER for the key loader. Each
// OpenSSL object is freed right after its last use, ahead of the check on the next one, so the
// early returns leak nothing.
std::expected<RsaPrivateKey, std::string> load_encrypted_pkcs8(std::string_view pem,
                                                               std::string_view passphrase) {
  auto der = pem_decode_block(pem, "ENCRYPTED PRIVATE KEY");
  if (!der) return std::unexpected(std::string(kDecryptFailed));
  // d2i_X509_SIG moves the pointer it is given, so it gets a separate variable.
  const unsigned char* p = der->data();
  X509_SIG* sealed = d2i_X509_SIG(nullptr, &p, static_cast<long>(der->size()));
  if (sealed == nullptr) return std::unexpected(std::string(kDecryptFailed));
  // The length is passed along because a string_view need not end in a null character.
  PKCS8_PRIV_KEY_INFO* info =
      PKCS8_decrypt(sealed, passphrase.data(), static_cast<int>(passphrase.size()));
  X509_SIG_free(sealed);
  if (info == nullptr) return std::unexpected(std::string(kDecryptFailed));
  // Starting from null makes OpenSSL allocate the output buffer, which then has to be released
  // with OPENSSL_free.
  unsigned char* plain = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &plain);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (length <= 0) return std::unexpected(std::string(kDecryptFailed));
  SecretBytes bytes(plain, plain + length);
  // The decrypted key is wiped before the buffer is freed, so it doesn't linger in released
  // memory.
  OPENSSL_cleanse(plain, static_cast<std::size_t>(length));
  OPENSSL_free(plain);
  // The decrypted data is PKCS#8, hence false; the PKCS#1 branch of oracle_load_private_key passes
  // true.
  auto key = rsa_private_key_from_der(bytes, false);
  if (!key) return std::unexpected(std::string(kDecryptFailed));
  return key;
}

}  // namespace

// The encrypted PKCS#8 label is tested first, then PKCS#1, and anything else goes to the general
// PEM loader. A passphrase given for an unencrypted key is ignored.
std::expected<RsaPrivateKey, std::string> oracle_load_private_key(std::string_view pem,
                                                                  std::string_view passphrase) {
  pem = core::trim_unicode_whitespace(pem);
  if (pem.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos) {
    if (passphrase.empty()) {
      return std::unexpected(
          "The private key is protected by a passphrase; enter it as the password.");
    }
    return load_encrypted_pkcs8(pem, passphrase);
  }
  if (pem.find("BEGIN RSA PRIVATE KEY") != std::string_view::npos) {
    // The old format keeps the plain "RSA PRIVATE KEY" label and marks encryption in a "Proc-Type:
    // 4,ENCRYPTED" line, so the label alone can't tell.
    if (pem.find("ENCRYPTED") != std::string_view::npos) {
      return std::unexpected(
          "Keys encrypted in the old OpenSSL format aren't supported; convert the key to PKCS#8 "
          "(openssl pkcs8 -topk8).");
    }
    auto der = pem_decode_block(pem, "RSA PRIVATE KEY");
    // Carries a decoding error over into the key's result, so both kinds of failure share the
    // message below.
    auto key = der ? rsa_private_key_from_der(*der, true)
                   : std::expected<RsaPrivateKey, std::string>(std::unexpected(der.error()));
    if (!key) return std::unexpected(fmt::format("The private key isn't valid: {}", key.error()));
    return key;
  }
  auto key = rsa_private_key_from_pem(pem);
  if (!key) {
    return std::unexpected(
        fmt::format("The private key isn't a valid RSA PEM key: {}", key.error()));
  }
  return key;
}

std::string oracle_signing_string(const OracleSignedList& list) {
  std::string out;
  for (const auto& [name, value] : list) {
    // The separator goes before each line but the first; a line feed at the end would change the
    // signed bytes. Two headers give "date: D", a line feed and "host: h".
    if (!out.empty()) out.push_back('\n');
    fmt::format_to(std::back_inserter(out), "{}: {}", name, value);
  }
  return out;
}

// The service rebuilds the signed text from the names in "headers", in that order, so names and
// signature must come from the same list.
std::string oracle_authorization(std::string_view key_id, const RsaPrivateKey& key,
                                 const OracleSignedList& list) {
  std::string names;
  for (const auto& entry : list) {
    if (!names.empty()) names.push_back(' ');
    names += entry.first;
  }
  const std::string signature = base64_encode(key.sign_sha256(oracle_signing_string(list)));
  return fmt::format(
      "Signature version=\"1\",keyId=\"{}\",algorithm=\"rsa-sha256\",headers=\"{}\","
      "signature=\"{}\"",
      key_id, names, signature);
}

Task<CloudResult<HttpRequest>> OracleBackend::sign_request(const CommandContext& ctx,
                                                           OracleRequest request) {
  if (!session_ || !is_connected()) co_return std::unexpected(CommandResult::TimedOut);
  auto client = connected_client(ctx);
  if (!client) co_return std::unexpected(client.error());
  const OracleSession& session = *session_;
  // Read once and used for both the signature and the header; a second reading of the clock could
  // differ by a second and break the signature.
  const std::string date = http_date_text(std::chrono::system_clock::now());
  // The request target has the method in lower case and includes the query, so the sign-in request
  // is signed as "get /n/".
  OracleSignedList list = {
      {"date", date},
      {"(request-target)", fmt::format("{} {}", core::ascii_lower(request.method), request.path)},
      {"host", session.host},
  };
  HttpRequest http = (*client)->request(request.method, session.base_url + request.path);
  http.header("date", date);
  for (const auto& [name, value] : request.headers) {
    if (!value.empty()) http.header(name, value);
  }
  if (auto* json = std::get_if<OracleJson>(&request.body)) {
    // The length is in bytes of the text as sent: {"a":1} gives "7". The text must not change
    // after this point, as its hash is signed too.
    const std::string length = std::to_string(json->text.size());
    const std::string hash = base64_encode(sha256(json->text));
    list.emplace_back("content-length", length);
    list.emplace_back("content-type", "application/json");
    list.emplace_back("x-content-sha256", hash);
    http.header("x-content-sha256", hash);
    http.body(std::string_view(json->text), "application/json");
  } else if (auto* range = std::get_if<LocalFileRange>(&request.body)) {
    // Nothing is added to the list here, so the signature of an upload covers only the date, the
    // target and the host.
    auto attached = co_await cloud_attach_file_range(ctx, http, *range);
    if (!attached) co_return std::unexpected(attached.error());
  }
  // Comes after the body branches because they may still add to the list; a header added later
  // would be missing from the signature.
  http.sensitive_header("authorization",
                        oracle_authorization(session.key_id, session.private_key, list));
  co_return std::move(http);
}

Task<CloudResult<HttpReply>> OracleBackend::send(const CommandContext& ctx, OracleRequest request) {
  auto signed_request = co_await sign_request(ctx, std::move(request));
  if (!signed_request) co_return std::unexpected(signed_request.error());
  auto reply = co_await cloud_send_request(ctx, std::move(*signed_request));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status() >= 200 && reply->status() <= 299) co_return std::move(*reply);
  // The reply is handed over whole because its body holds the error; the caller gets only the
  // resulting category.
  co_return std::unexpected(co_await read_error_reply(ctx, std::move(*reply)));
}

// Logs "The server returned {status}: {code} - {message}" and gives the status's category.
Task<CommandResult> OracleBackend::read_error_reply(const CommandContext& ctx, HttpReply reply) {
  co_return co_await cloud_report_json_error(ctx, std::move(reply));
}

}  // namespace quillon::engine::cloud::oracle
