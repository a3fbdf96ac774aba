#include "engine/cloud/signing.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <ctime>

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"

namespace quillon::engine::cloud {

Digest256 hmac_sha256(std::string_view key, std::string_view message) {
  Digest256 out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
  return out;
}

Digest256 sha256(std::string_view data) {
  Digest256 out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

Digest256 Sha256Stream::finish() {
  Digest256 out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &length);
  return out;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string http_date_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = floor<seconds>(time);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string s3_uri_encode(std::string_view text, bool keep_slash) {
  if (!keep_slash) return core::percent_encode_component(text);
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto slash = text.find('/');
    out += core::percent_encode_component(text.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    text.remove_prefix(slash + 1);
  }
}

std::string sigv4_canonical_query(const std::vector<QueryParam>& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) {
    encoded.emplace_back(s3_uri_encode(name, false), s3_uri_encode(value, false));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string sigv4_amz_date(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

namespace {

// The value split at Unicode white space, empty pieces dropped, joined with single spaces.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto point = core::decode_utf8_at(text, i);
    if (point.value != core::kMalformedUtf8 && u_isUWhiteSpace(static_cast<UChar32>(point.value))) {
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(text.substr(i, point.length));
    }
    i += point.length;
  }
  return out;
}

}  // namespace

std::string sigv4_canonical_request(const SigV4Request& request, std::string* signed_headers) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    headers.emplace_back(core::ascii_lower(name), collapse_whitespace(value));
  }
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers;
  std::string names;
  for (const auto& [name, value] : headers) {
    fmt::format_to(std::back_inserter(canonical_headers), "{}:{}\n", name, value);
    if (!names.empty()) names.push_back(';');
    names += name;
  }
  std::string out = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path,
                                request.query, canonical_headers, names, request.payload_hash);
  if (signed_headers) *signed_headers = std::move(names);
  return out;
}

Digest256 sigv4_signing_key(std::string_view secret_access_key, std::string_view date,
                            std::string_view region, std::string_view service) {
  std::string first = "AWS4";
  first += secret_access_key;
  Digest256 k_date = hmac_sha256(first, date);
  Digest256 k_region = hmac_sha256(digest_view(k_date), region);
  Digest256 k_service = hmac_sha256(digest_view(k_region), service);
  const Digest256 key = hmac_sha256(digest_view(k_service), "aws4_request");
  OPENSSL_cleanse(first.data(), first.size());
  OPENSSL_cleanse(k_date.data(), k_date.size());
  OPENSSL_cleanse(k_region.data(), k_region.size());
  OPENSSL_cleanse(k_service.data(), k_service.size());
  return key;
}

SigV4Signature sigv4_authorization(const SigV4Request& request, SigV4Credentials credentials,
                                   std::string_view region, std::string_view service,
                                   std::string_view amz_date) {
  SigV4Signature out;
  const std::string canonical = sigv4_canonical_request(request, &out.signed_headers);
  const std::string_view date = amz_date.substr(0, 8);
  out.scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, out.scope, sha256_hex(canonical));
  Digest256 key = sigv4_signing_key(credentials.secret_access_key, date, region, service);
  out.signature = hex_lower(hmac_sha256(digest_view(key), to_sign));
  OPENSSL_cleanse(key.data(), key.size());
  out.header = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                           credentials.access_key_id, out.scope, out.signed_headers, out.signature);
  return out;
}

namespace {

// OpenSSL's reason for the last failure of this thread, after `what`; the queue is emptied.
std::string openssl_failure(std::string_view what) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  if (reason == nullptr) return std::string(what);
  return fmt::format("{} ({})", what, reason);
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

std::expected<SecretBytes, std::string> pem_decode_block(std::string_view text,
                                                         std::string_view label) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  const auto begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::unexpected("no PEM block found");
  const auto label_start = begin + kBegin.size();
  const auto label_end = text.find("-----", label_start);
  if (label_end == std::string_view::npos) return std::unexpected("the PEM header is incomplete");
  const std::string_view found = text.substr(label_start, label_end - label_start);
  if (found != label) {
    return std::unexpected(
        fmt::format("expected a PEM block labelled \"{}\", found \"{}\"", label, found));
  }
  const std::string end_line = fmt::format("-----END {}-----", label);
  const auto body_start = label_end + 5;
  const auto end = text.find(end_line, body_start);
  if (end == std::string_view::npos) {
    return std::unexpected(fmt::format("the PEM block has no \"{}\" line", end_line));
  }
  // The body is base64 across lines; header lines ("Proc-Type: ...") are not base64.
  std::string body;
  body.reserve(end - body_start);
  for (const char c : text.substr(body_start, end - body_start)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (!is_base64_char(c)) {
      OPENSSL_cleanse(body.data(), body.size());
      return std::unexpected("the PEM body isn't valid base64");
    }
    body.push_back(c);
  }
  SecretBytes der(body.size() / 4 * 3 + 3);
  const int n =
      body.size() % 4 == 0 && !body.empty()
          ? EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(body.data()),
                            static_cast<int>(body.size()))
          : -1;
  const std::size_t padding = body.ends_with("==") ? 2 : body.ends_with('=') ? 1 : 0;
  OPENSSL_cleanse(body.data(), body.size());
  if (n < 0 || static_cast<std::size_t>(n) < padding) {
    return std::unexpected("the PEM body isn't valid base64");
  }
  // EVP_DecodeBlock counts the padding as bytes.
  der.resize(static_cast<std::size_t>(n) - padding);
  return der;
}

std::expected<RsaPrivateKey, std::string> rsa_private_key_from_der(
    std::span<const std::uint8_t> der, bool pkcs1) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = nullptr;
  if (pkcs1) {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (key == nullptr) return std::unexpected(openssl_failure("not a PKCS#1 RSA private key"));
  } else {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info == nullptr) return std::unexpected(openssl_failure("not a PKCS#8 private key"));
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == nullptr) return std::unexpected(openssl_failure("the PKCS#8 key can't be read"));
  }
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return std::unexpected("the key isn't an RSA key");
  }
  RsaPrivateKey out;
  out.key_.reset(key, EVP_PKEY_free);
  return out;
}

std::expected<RsaPrivateKey, std::string> rsa_private_key_from_pem(std::string_view pem) {
  auto der = pem_decode_block(pem, "PRIVATE KEY");
  if (!der) return std::unexpected(der.error());
  return rsa_private_key_from_der(*der, false);
}

std::string RsaPrivateKey::sign_sha256(std::string_view message) const {
  std::string out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  if (ctx != nullptr && key_ &&
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1) {
    out.resize(length);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1) {
      out.resize(length);
    } else {
      out.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return out;
}

}  // namespace quillon::engine::cloud
