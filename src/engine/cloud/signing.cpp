/*
 * Builds the texts, keys and header of AWS Signature Version 4, with date and percent-encoding
 * helpers. sigv4_authorization runs the whole path: it hashes the canonical request, puts the hash
 * into a string to sign with the time and scope, and signs that with an HMAC under a key derived
 * from the secret. The path and query are copied into the canonical request as given, so they have
 * to be encoded beforehand. Each thread keeps its own hash context and keyed HMAC between calls,
 * so no lock is needed.
 */
#include "engine/cloud/signing.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"

namespace quillon::engine::cloud {

std::string http_date_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds down even for times before 1970, where a cast would round towards zero, so the
  // time of day taken from it below is never negative.
  const auto secs = floor<seconds>(time);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  // c_encoding counts from Sunday as 0, which is the order of kDays; months count from 1, hence
  // the - 1 for kMonths.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// With keep_slash, the pieces between slashes are encoded one by one and the slashes put back, so
// "a b/c" gives "a%20b/c". Empty pieces keep their slashes: "a//b" stays as it is.
std::string s3_uri_encode(std::string_view text, bool keep_slash) {
  if (!keep_slash) return core::percent_encode_component(text);
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto slash = text.find('/');
    // Without a further slash, substr up to npos takes all that is left, so the last piece is
    // encoded before the return.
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
  // The order has to be that of the encoded text. "é" becomes "%C3%A9" and sorts before "a", where
  // its raw bytes would sort after it.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name;
    // Written for an empty value too, as in "acl=", which is the form the signature requires.
    out.push_back('=');
    out += value;
  }
  return out;
}

// Gives sixteen characters, such as 20240305T090703Z. sigv4_authorization takes the first eight as
// the date of the scope.
std::string sigv4_amz_date(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  // gmtime_r fills the caller's struct, where gmtime would share a static one between threads.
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
      // A run of white space is only noted here and written as one space before the next kept
      // character. Leading runs find out empty and trailing ones have no character after them, so
      // "  a \t b " gives "a b".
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

// Whether collapse_whitespace gives the value back as it is: ASCII with no control white space,
// no space at either end and none doubled, as nearly every header value a request carries is.
// The values are small and each request has several, so this spares the decoding of each one.
bool whitespace_collapsed(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  char previous = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up may be part of a Unicode space, so they are left to the full decoding. A
    // needless false costs only time, but a wrong true would change the signed text.
    if (byte >= 0x80 || (byte >= '\t' && byte <= '\r') || (c == ' ' && previous == ' ')) {
      return false;
    }
    previous = c;
  }
  return true;
}

}  // namespace

std::string sigv4_canonical_request(const SigV4Request& request, std::string* signed_headers) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  // The 5 counts the line feeds outside the header lines: after the method, path, query, header
  // block and name list.
  std::size_t size = request.method.size() + request.path.size() + request.query.size() +
                     request.payload_hash.size() + 5;
  for (const auto& [name, value] : request.headers) {
    headers.emplace_back(core::ascii_lower(name), whitespace_collapsed(value)
                                                      ? std::string(value)
                                                      : collapse_whitespace(value));
    // A name is written twice, in its own line and in the list; the 3 covers ":", the line feed
    // and ";". Collapsing only shortens a value, so the sum is an upper bound.
    size += 2 * name.size() + value.size() + 3;
  }
  // Sorting has to follow the lower-casing: "X-Amz-Date" would come before "host", but
  // "x-amz-date" comes after it.
  std::sort(headers.begin(), headers.end());
  std::string names;
  std::string out;
  out.reserve(size);
  out.append(request.method).push_back('\n');
  out.append(request.path).push_back('\n');
  out.append(request.query).push_back('\n');
  for (const auto& [name, value] : headers) {
    out.append(name).push_back(':');
    out.append(value).push_back('\n');
    if (!names.empty()) names.push_back(';');
    names += name;
  }
  out.push_back('\n');
  out.append(names).push_back('\n');
  out.append(request.payload_hash);
  // The names are already copied into out, so they can be moved away; a null pointer means the
  // caller doesn't want them.
  if (signed_headers) *signed_headers = std::move(names);
  return out;
}

Digest256 sigv4_signing_key(std::string_view secret_access_key, std::string_view date,
                            std::string_view region, std::string_view service) {
  std::string first = "AWS4";
  first += secret_access_key;
  // Each digest is the key of the next HMAC, so the order of date, region and service is fixed by
  // the scheme.
  Digest256 k_date = hmac_sha256(first, date);
  Digest256 k_region = hmac_sha256(digest_view(k_date), region);
  Digest256 k_service = hmac_sha256(digest_view(k_region), service);
  const Digest256 key = hmac_sha256(digest_view(k_service), "aws4_request");
  // Wipes the copy of the secret and the intermediate keys. A plain memset on objects about to die
  // may be optimised away.
  OPENSSL_cleanse(first.data(), first.size());
  OPENSSL_cleanse(k_date.data(), k_date.size());
  OPENSSL_cleanse(k_region.data(), k_region.size());
  OPENSSL_cleanse(k_service.data(), k_service.size());
  return key;
}

namespace {

// The HMAC keyed with the signing key this thread derived last, with what the key was derived
// from. The key changes once a day, where each request of a queue asks for it: its derivation
// (four HMACs) and the keying of an HMAC each cost more than the rest of the signature.
class SigningKeyCache {
 public:
  SigningKeyCache() = default;
  SigningKeyCache(const SigningKeyCache&) = delete;
  SigningKeyCache& operator=(const SigningKeyCache&) = delete;
  ~SigningKeyCache() { forget(); }

  crypto::Hmac& mac(std::string_view secret, std::string_view date, std::string_view region,
                    std::string_view service) {
    // One entry is kept, and all four inputs have to match it. Two sites with different secrets
    // taking turns on a thread therefore derive the key at each turn.
    if (!mac_ || secret != secret_ || date != date_ || region != region_ || service != service_) {
      forget();
      Digest256 key = sigv4_signing_key(secret, date, region, service);
      mac_.emplace(crypto::DigestAlgorithm::Sha256, crypto::ByteView(key.data(), key.size()));
      OPENSSL_cleanse(key.data(), key.size());
      secret_.assign(secret);
      date_.assign(date);
      region_.assign(region);
      service_.assign(service);
    }
    // The reference holds until a call with other inputs replaces the HMAC.
    return *mac_;
  }

 private:
  void forget() {
    // The wipe comes before clear, which would set the size to 0 and leave nothing to overwrite.
    // The date, region and service can stay, since an empty mac_ is enough to force a new
    // derivation.
    OPENSSL_cleanse(secret_.data(), secret_.size());
    secret_.clear();
    mac_.reset();
  }

  std::optional<crypto::Hmac> mac_;
  std::string secret_;
  std::string date_;
  std::string region_;
  std::string service_;
};

}  // namespace

SigV4Signature sigv4_authorization(const SigV4Request& request, SigV4Credentials credentials,
                                   std::string_view region, std::string_view service,
                                   std::string_view amz_date) {
  SigV4Signature out;
  const std::string canonical = sigv4_canonical_request(request, &out.signed_headers);
  // 20240305T090703Z gives 20240305. The scope and the signing key both use this date, so they
  // can't disagree about the day.
  const std::string_view date = amz_date.substr(0, 8);
  out.scope.reserve(date.size() + region.size() + service.size() + 15);
  out.scope.append(date).append("/").append(region).append("/").append(service).append(
      "/aws4_request");
  // A context of each thread's, set up once rather than for every request.
  thread_local Sha256Stream canonical_hash;
  // Reuse across requests relies on finish() leaving the context ready for a new message.
  canonical_hash.update(canonical.data(), canonical.size());
  std::string to_sign;
  to_sign.reserve(17 + amz_date.size() + 1 + out.scope.size() + 1 + 64);
  to_sign.append("AWS4-HMAC-SHA256\n").append(amz_date).append("\n").append(out.scope).append("\n");
  to_sign += hex_lower(canonical_hash.finish());
  thread_local SigningKeyCache keys;
  crypto::Hmac& mac = keys.mac(credentials.secret_access_key, date, region, service);
  Digest256 signature{};
  // If the HMAC fails, the signature becomes 64 zeros; the result carries no separate error.
  if (!mac.update(to_sign).finish_to(signature)) signature.fill(0);
  out.signature = hex_lower(signature);
  out.header.reserve(45 + credentials.access_key_id.size() + out.scope.size() +
                     out.signed_headers.size() + out.signature.size());
  out.header.append("AWS4-HMAC-SHA256 Credential=")
      .append(credentials.access_key_id)
      .append("/")
      .append(out.scope)
      .append(", SignedHeaders=")
      .append(out.signed_headers)
      .append(", Signature=")
      .append(out.signature);
  return out;
}

}  // namespace quillon::engine::cloud
