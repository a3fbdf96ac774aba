/*
 * Plays iCloud's web interface in memory: a sign-in and setup service, a drive and document
 * service, and a content host, whose handlers share one State behind one mutex. A client loads the
 * sign-in page, proves the password by SRP, passes a code or a trust token if asked, and trades
 * the session token for a web cookie at the account login. That cookie opens the drive requests,
 * which read and change the item store and hand out addresses on the content host. An upload runs
 * through three calls: a request for an address, the bytes, and a document update that makes the
 * file. Requests of the wrong shape go through refuse(), which notes the reason for refusals() and
 * answers with it.
 */
#include "support/fake_icloud.hpp"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srp.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "support/wire_text.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

// Stands in the middle of drive item ids and in the paths of the document service, so both change
// with it.
constexpr const char* kZone = "com.apple.CloudDocs";
constexpr const char* kWebOrigin = "https://www.icloud.com";
constexpr const char* kSignInOrigin = "https://idmsa.apple.com";
// Compared byte for byte by the sign-in, setup, drive and upload requests, and repeated inside the
// client info header. A client must use this one text everywhere.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.3.1 Safari/605.1.15";
// Handed out by requestPCS and asked for by the drive service when the settings require it.
constexpr const char* kPcsCookie = "X-APPLE-WEBAUTH-PCS-Documents";

// --- SRP-6a, the server's side, on OpenSSL's numbers and its own copy of the group ----------

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }
// Reads the bytes as an unsigned big-endian number: "\x01\x00" is 256. Leading zero bytes leave no
// trace in the number, which is why values are padded again before they are hashed.
Bn bn_of(const std::string& bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()), nullptr));
}
// Writes the number big-endian, filled with zero bytes on the left: 2 at size 256 becomes 255 zero
// bytes and then 0x02. The number has to fit in size bytes; values reduced modulo N do.
std::string bytes_of(const BIGNUM* n, int size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), size);
  return out;
}

// Hashes the parts as one run of bytes, with no separator or length between them, so {"ab", "c"}
// and {"a", "bc"} give the same digest. The result is 32 raw bytes, not hexadecimal.
std::string sha256(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (auto part : parts) EVP_DigestUpdate(md, part.data(), part.size());
  std::string out(32, '\0');
  unsigned int size = 0;
  EVP_DigestFinal_ex(md, reinterpret_cast<unsigned char*>(out.data()), &size);
  EVP_MD_CTX_free(md);
  return out;
}

std::string hex_of(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xff is formatted as "ff" and not as a
  // negative number.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// n and g point into OpenSSL's own table of groups, so they are borrowed: never freed here and
// never put in a Bn. With the 2048-bit group, size is 256 bytes, the length that A must have in
// the init request.
struct SrpGroup {
  const BIGNUM* n;
  const BIGNUM* g;
  int size;
  SrpGroup() {
    const SRP_gN* group = SRP_get_default_gN("2048");
    n = group->N;
    g = group->g;
    size = BN_num_bytes(n);
  }
  std::string pad(const BIGNUM* value) const { return bytes_of(value, size); }
  std::string n_bytes() const { return bytes_of(n, size); }
};

const SrpGroup& group() {
  // Looked up on first use and then shared; the language makes this initialization happen once
  // even when several threads arrive together.
  static const SrpGroup g;
  return g;
}

// Computes base^exponent mod N. The result is below N, so pad() can always hold it.
Bn mod_exp(const BIGNUM* base, const BIGNUM* exponent) {
  BN_CTX* ctx = BN_CTX_new();
  Bn out = bn();
  BN_mod_exp(out.get(), base, exponent, group().n, ctx);
  BN_CTX_free(ctx);
  return out;
}

// v = g^x with x = H(s | H(":" | PBKDF2(p, s, count))), p the password's SHA-256 as bytes or
// as lower-case hexadecimal.
std::string verifier(const std::string& password, const std::string& salt, std::uint32_t count,
                     const std::string& protocol) {
  std::string p = sha256({password});
  // The two protocols feed PBKDF2 different input for the same password: 32 raw bytes for s2k, 64
  // hexadecimal characters for s2k_fo. The protocol named in the init reply must therefore be the
  // one the verifier was made with.
  if (protocol == "s2k_fo") p = hex_of(p);
  std::string key(32, '\0');
  PKCS5_PBKDF2_HMAC(p.data(), static_cast<int>(p.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), static_cast<int>(count), EVP_sha256(), 32,
                    reinterpret_cast<unsigned char*>(key.data()));
  // Nothing stands before the colon, so the account name has no part in x; it enters the exchange
  // only through M1. The inner digest is hashed as raw bytes.
  const std::string x = sha256({salt, sha256({":", key})});
  return group().pad(mod_exp(group().g, bn_of(x).get()).get());
}

// What the server has to remember between init and complete. The strings hold raw big-endian
// bytes, ready to be hashed.
struct SrpExchange {
  std::string a_pub;  // padded
  std::string b_secret;
  std::string b_pub;  // padded
};

// The k of SRP-6a, H(N | g), with g widened to the 256 bytes of N. Hashing g as a single byte
// would give another k, and the two sides would never agree.
std::string multiplier() { return sha256({group().n_bytes(), group().pad(group().g)}); }

// Makes B = k*v + g^b mod N from the client's A and the verifier v. A is stored as it came, so the
// caller checks its length first.
SrpExchange srp_start(const std::string& a_pub, const std::string& v) {
  SrpExchange out;
  out.a_pub = a_pub;
  out.b_secret.resize(32);
  // A new secret for each exchange, so B and both proofs differ even when the same client signs in
  // twice with the same A.
  RAND_bytes(reinterpret_cast<unsigned char*>(out.b_secret.data()), 32);
  BN_CTX* ctx = BN_CTX_new();
  Bn kv = bn();
  BN_mod_mul(kv.get(), bn_of(multiplier()).get(), bn_of(v).get(), group().n, ctx);
  Bn gb = mod_exp(group().g, bn_of(out.b_secret).get());
  Bn b = bn();
  BN_mod_add(b.get(), kv.get(), gb.get(), group().n, ctx);
  BN_CTX_free(ctx);
  out.b_pub = group().pad(b.get());
  return out;
}

// M1 and M2 of the exchange, as the client must have computed them.
std::pair<std::string, std::string> srp_proofs(const SrpExchange& e, const std::string& v,
                                               const std::string& identity,
                                               const std::string& salt) {
  // u = H(A | B), both at full width, which ties the shared secret to this one pair of public
  // values.
  const std::string u = sha256({e.a_pub, e.b_pub});
  BN_CTX* ctx = BN_CTX_new();
  // The server's secret is S = (A * v^u)^b mod N. The client gets the same number from its side as
  // (B - k*g^x)^(a + u*x), which works out only if its password leads to the same x.
  Bn vu = mod_exp(bn_of(v).get(), bn_of(u).get());
  Bn base = bn();
  BN_mod_mul(base.get(), bn_of(e.a_pub).get(), vu.get(), group().n, ctx);
  BN_CTX_free(ctx);
  Bn s = mod_exp(base.get(), bn_of(e.b_secret).get());
  // S is padded before hashing. It starts with a zero byte about once in 256 exchanges, and a side
  // that dropped that byte would then fail with the right password.
  const std::string key = sha256({group().pad(s.get())});
  std::string hn = sha256({group().n_bytes()});
  const std::string hg = sha256({group().pad(group().g)});
  // The first part of M1 is H(N) xor H(g), byte by byte, with g again padded to the width of N.
  for (std::size_t i = 0; i < hn.size(); ++i) hn[i] = static_cast<char>(hn[i] ^ hg[i]);
  // The account name is hashed on its own first, while salt, A, B and the key go in raw. M2 then
  // covers M1, so the order of these two lines matters.
  const std::string m1 = sha256({hn, sha256({identity}), salt, e.a_pub, e.b_pub, key});
  const std::string m2 = sha256({e.a_pub, m1, key});
  return {m1, m2};
}

// --- Wire helpers ---------------------------------------------------------------------------

std::string time_text(std::chrono::system_clock::time_point time) {
  // Floored to whole seconds so that the text has no fraction: 12:00:01.9 is written as 12:00:01Z.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(time));
}

// The cookies of a request's Cookie header.
std::map<std::string, std::string> cookies_of(const RecordedRequest& r) {
  // Splits at semicolons and then at the first equals sign of each piece, so a value may hold
  // further ones: "a=1; b=v=2" gives a as "1" and b as "v=2". Pieces without an equals sign are
  // dropped, and of two cookies with one name the later wins.
  std::map<std::string, std::string> out;
  const auto header = r.header("Cookie");
  if (!header) return out;
  std::string_view text = *header;
  while (!text.empty()) {
    const std::size_t semi = text.find(';');
    std::string piece = trim(std::string(text.substr(0, semi)));
    // With no semicolon left the rest becomes empty, which ends the loop after the last piece.
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    const std::size_t eq = piece.find('=');
    if (eq != std::string::npos) out[piece.substr(0, eq)] = piece.substr(eq + 1);
  }
  return out;
}

// The id of the store item behind a drive item id.
std::string store_id(const std::string& drivewsid) {
  // "FILE::com.apple.CloudDocs::abc" gives "abc". An id without "::" comes back unchanged, so bare
  // store ids work here too.
  const std::size_t last = drivewsid.rfind("::");
  return last == std::string::npos ? drivewsid : drivewsid.substr(last + 2);
}

}  // namespace

// Everything the handlers and the test's accessors share, kept alive by the shared pointer each
// handler copies. The mutex guards these fields; the member functions do not take it themselves,
// so their caller must hold it. The item store is not part of this struct.
struct FakeICloud::State {
  Settings settings;
  // The length is given because the third byte is zero: read as a plain C string, the salt would
  // end after two bytes. It stays fixed, so the verifier can be computed once in the constructor.
  std::string salt =
      std::string("\x5a\x17\x00\x9c\xe3\x41\xb8\x02\x66\xd0\x1f\x7e\x93\x2a\xc4\x58", 16);
  std::string verifier;
  std::string content_origin;
  std::string drive_origin;
  mutable std::mutex mutex;
  std::vector<std::string> refusals;
  std::uint64_t counter = 0;

  // Sign-in.
  std::string client_id;
  // Replaced with every sign-in reply; the next request must carry the newest value.
  std::string scnt;
  std::string session_id;
  // Filled by init and emptied by complete or by a new sign-in page, so one exchange allows one
  // attempt at the password.
  std::optional<SrpExchange> exchange;
  std::string challenge;
  bool repaired = false;
  std::string session_token;  // the one account login accepts
  bool verified = false;      // a code was accepted in this sign-in
  // Tokens stay in here when a new sign-in starts, which is what lets a later sign-in pass without
  // a code.
  std::set<std::string> trust_tokens;
  std::string last_trust;
  std::size_t sign_ins = 0;

  // Web sessions.
  std::set<std::string> web_tokens;
  // While set, validate answers 421 and the drive service answers with this status. The next
  // account login that needs no challenge clears it.
  std::optional<std::uint16_t> expired_status;
  std::size_t pcs_requests = 0;

  // Drive.
  std::map<std::string, std::uint64_t> etags;
  // Sizes of files whose bytes are not stored, by store id. Listings show this size and downloads
  // produce content of this length.
  std::map<std::string, std::uint64_t> generated;
  // JSON texts by the store id of their folder, added to its listing after the real children.
  std::map<std::string, std::vector<std::string>> raw_items;
  // Modification times given by document updates; they take precedence over the store's own.
  std::map<std::string, std::chrono::system_clock::time_point> times;
  std::set<std::string> client_ids;
  std::optional<bool> unconfirmed;  // set: createFolders answers without the folder
  bool ignore_ranges = false;
  bool omit_wrapping_key = false;
  std::set<std::string> redirected;
  std::vector<std::string> trashed;
  std::vector<std::string> updates;
  // An upload between its request and the document update that turns it into a file. The receipt
  // stays empty until the bytes have arrived, and the update checks just that. When uploads are
  // not kept, bytes stays unset and only the received size is known.
  struct Upload {
    std::string document_id;
    std::string filename;
    std::string content_type;
    std::uint64_t size = 0;
    std::optional<std::string> bytes;
    std::string receipt;
    std::uint64_t received = 0;
  };
  std::map<std::string, Upload> uploads;  // by token
  std::uint64_t received_bytes = 0;

  // One counter serves all prefixes, so a value never repeats within one fake: after "sid-1" may
  // come "aasp-2", not "aasp-1".
  std::string next(std::string_view prefix) { return fmt::format("{}-{}", prefix, ++counter); }

  // Notes the reason and sends it as the response body. It takes no lock, since handlers call it
  // while they hold the mutex; locking here would block forever.
  FakeResponse refuse(std::string why, std::uint16_t status = 400) {
    refusals.push_back(why);
    return FakeResponse::text(status, why);
  }

  // A body that is compact JSON with its keys in order, parsed; or the refusal.
  std::optional<json> body_json(const RecordedRequest& r, FakeResponse& refusal) {
    // The third argument turns exceptions off, so broken text comes back as a discarded value
    // instead of throwing.
    json parsed = json::parse(r.body, nullptr, false);
    if (parsed.is_discarded()) {
      refusal = refuse(r.path + ": the body is not JSON");
      return std::nullopt;
    }
    // The library keeps object keys sorted and dumps without spaces, so writing the value again
    // shows whether the client did the same. The body {"b":1,"a":2} is refused because it is
    // dumped as {"a":2,"b":1}.
    if (parsed.dump() != r.body) {
      refusal = refuse(r.path + ": the body is not compact JSON with its keys in order: " + r.body);
      return std::nullopt;
    }
    return parsed;
  }

  std::string etag_of(const std::string& id) { return fmt::format("e{}", etags[id]); }
  void bump(const std::string& id) { ++etags[id]; }
};

FakeICloud::FakeICloud() : FakeICloud(Settings{}) {}

FakeICloud::FakeICloud(Settings settings)
    : state_(std::make_shared<State>()),
      content_(FakeHttpService::Config{
          .host = "::1",
          .keep_body_up_to =
              settings.keep_uploads ? std::nullopt : std::optional<std::uint64_t>(1u << 16)}),
      drive_(),
      apple_() {
  // The handlers below copy this shared pointer, but hold the item store and the content service
  // by plain pointer, so those two must outlive any request.
  auto s = state_;
  // Moved only here because the initializer of content_ still reads keep_uploads. The verifier on
  // the next line needs the iterations and the protocol in place.
  s->settings = std::move(settings);
  s->verifier = verifier(kPassword, s->salt, s->settings.iterations, s->settings.protocol);
  s->content_origin = content_.base_url();
  s->drive_origin = drive_.base_url();
  FakeItemStore* store = &store_;

  // The root is written with the fixed ending "root" whatever its id in the store; other items end
  // in their store id.
  const auto drivewsid_of = [store](const FakeItem& item) {
    if (item.id == store->root()) return std::string("FOLDER::") + kZone + "::root";
    return std::string(item.is_dir ? "FOLDER::" : "FILE::") + kZone + "::" + item.id;
  };
  // Describes an item as listings and change replies show it. It reads the etags, sizes and times
  // of State, so the mutex must be held.
  const auto item_json = [s, drivewsid_of](const FakeItem& item) {
    json out{{"drivewsid", drivewsid_of(item)},
             {"docwsid", item.id},
             {"zone", kZone},
             {"etag", s->etag_of(item.id)},
             {"parentId", item.parent}};
    if (item.is_dir) {
      out["name"] = item.name;
      out["type"] = "FOLDER";
      return out;
    }
    const std::size_t dot = item.name.rfind('.');
    // The extension is what follows the last dot: "a.tar.gz" becomes the name "a.tar" and the
    // extension "gz". A dot in first place does not count, so ".profile" stays whole and has no
    // extension.
    if (dot != std::string::npos && dot > 0) {
      out["name"] = item.name.substr(0, dot);
      out["extension"] = item.name.substr(dot + 1);
    } else {
      out["name"] = item.name;
    }
    out["type"] = "FILE";
    const auto generated = s->generated.find(item.id);
    // The store holds no bytes for a generated file, so its size has to come from the map.
    out["size"] = generated != s->generated.end() ? generated->second : item.bytes.size();
    const auto time = s->times.find(item.id);
    out["dateModified"] = time_text(time != s->times.end() ? time->second : item.modified);
    return out;
  };

  // --- The sign-in service ------------------------------------------------------------------

  // The headers every request after the sign-in page carries.
  const auto check_sign_in_headers = [s](const RecordedRequest& r) -> std::optional<std::string> {
    // Comparing optionals keeps a missing header apart from an empty one. Returns the complaint,
    // or nothing when the header fits.
    const auto need = [&](const char* name, std::string_view value) -> std::optional<std::string> {
      if (r.header(name) != std::optional<std::string>(std::string(value))) {
        return fmt::format("{} {}: header {} is {}", r.method, r.path, name,
                           r.header(name).value_or("missing"));
      }
      return std::nullopt;
    };
    // Built anew on each call, so scnt, the session id and the client id are compared with their
    // current values.
    for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"Accept", "application/json"},
             {"Content-Type", "application/json"},
             {"User-Agent", kUserAgent},
             {"Origin", kSignInOrigin},
             {"Referer", std::string(kSignInOrigin) + "/"},
             {"X-Apple-Widget-Key", s->client_id},
             {"X-Apple-OAuth-Client-Id", s->client_id},
             {"X-Apple-OAuth-Client-Type", "firstPartyAuth"},
             {"X-Apple-OAuth-Redirect-URI", kWebOrigin},
             {"X-Apple-OAuth-Response-Type", "code"},
             {"X-Requested-With", "XMLHttpRequest"},
             {"scnt", s->scnt},
             {"X-Apple-ID-Session-Id", s->session_id},
         }) {
      if (auto wrong = need(name, value)) return wrong;
    }
    const auto frame = r.header("X-Apple-Frame-Id").value_or("");
    // "auth-" takes 5 characters and a UUID 36, which makes 41. The version digit is the UUID's
    // character 14, so it stands at 5 + 14 = 19. The state header must repeat the same id.
    if (frame.size() != 41 || !frame.starts_with("auth-") || frame[19] != '4' ||
        r.header("X-Apple-OAuth-State") != frame) {
      return "a frame id that is not auth- and a version-4 UUID: " + frame;
    }
    const std::string info =
        fmt::format(R"({{"U":"{}","L":"en-US","Z":"GMT-05:00","V":"1.1","F":""}})", kUserAgent);
    // Compared as text, so the order of the keys counts as well as their values.
    if (r.header("X-Apple-I-FD-Client-Info") != info) return "client info out of order";
    // The sign-in page does set a cookie, yet the requests that follow it must not send any.
    if (r.has_header("Cookie")) return "a cookie sent to the sign-in service";
    return std::nullopt;
  };
  const auto sign_in_reply = [s](FakeResponse response) {
    // Each reply that goes through here, error replies included, makes the previous scnt useless.
    // Answers from refuse() do not pass here and leave it as it was.
    s->scnt = s->next("scnt");
    return std::move(response).with_header("scnt", s->scnt);
  };

  apple_.route_prefix("*", "/appleauth/auth", [=](const RecordedRequest& r) -> FakeResponse {
    // The same mutex serves all the services, so only one handler runs at a time and the helpers
    // can read State freely.
    std::lock_guard lock(s->mutex);
    // What is left for a request to the bare prefix is the empty string; the GET for the sign-in
    // options below relies on that.
    const std::string path = r.path.substr(std::string_view("/appleauth/auth").size());
    // Handled before the header check, because this page is what gives out the scnt and the
    // session id that the check asks for. The client id is learnt here too and must then stay the
    // same.
    if (path == "/authorize/signin") {
      std::map<std::string, std::string> query;
      for (auto& [k, v] : query_pairs(r.query)) query[k] = v;
      if (query["client_id"].empty() || query["frame_id"] != query["iframeId"] ||
          query["frame_id"] != query["state"] || query["response_type"] != "code" ||
          query["redirect_uri"] != kWebOrigin || r.header("Accept") != "*/*" ||
          r.header("User-Agent") != kUserAgent) {
        return s->refuse("the sign-in page asked with " + r.query);
      }
      s->client_id = query["client_id"];
      s->session_id = s->next("sid");
      // A new page starts the sign-in over: a half-done exchange, an accepted code and a repair no
      // longer count. Trust tokens do.
      s->exchange.reset();
      s->verified = false;
      s->repaired = false;
      return sign_in_reply(FakeResponse::text(200, "<html></html>", "text/html")
                               .with_header("X-Apple-ID-Session-Id", s->session_id)
                               .with_header("Set-Cookie", "aasp=" + s->next("aasp") + "; Path=/"));
    }
    if (auto wrong = check_sign_in_headers(r)) return s->refuse(*wrong);
    FakeResponse refusal;
    if (path == "/federate" && r.method == "POST") {
      auto body = s->body_json(r, refusal);
      if (!body) return refusal;
      if (r.query != "isRememberMeEnabled=true" || body->value("rememberMe", false) != true) {
        return s->refuse("federate without rememberMe");
      }
      return sign_in_reply(FakeResponse::json(R"({"hasSWP":false})"));
    }
    if (path == "/signin/init" && r.method == "POST") {
      auto body = s->body_json(r, refusal);
      if (!body) return refusal;
      const std::string a = unbase64(body->value("a", ""));
      // 256 bytes make 86 groups of three, the last one padded, and 86 * 4 = 344 base64
      // characters. An A sent without its leading zero bytes fails this check.
      if (body->value("a", "").size() != 344 || a.size() != 256) {
        return s->refuse("an A that is not 256 bytes padded");
      }
      // Arrays compare in order, so the same two names the other way round are refused.
      if ((*body)["protocols"] != json::array({"s2k", "s2k_fo"})) return s->refuse("protocols");
      // An unknown account gets the same answer as a wrong password at complete, only one step
      // earlier.
      if (body->value("accountName", "") != kAppleId) {
        return sign_in_reply(FakeResponse::json(R"({"serviceErrors":[{"code":"-20101"}]})", 401));
      }
      s->exchange = srp_start(a, s->verifier);
      s->challenge = s->next("c");
      return sign_in_reply(FakeResponse::json(json{
          {"iteration", s->settings.iterations},
          {"salt", base64(s->salt)},
          {"protocol", s->settings.protocol},
          {"b", base64(s->exchange->b_pub)},
          {"c", s->challenge}}.dump()));
    }
    if (path == "/signin/complete" && r.method == "POST") {
      auto body = s->body_json(r, refusal);
      if (!body) return refusal;
      // A wrong challenge is refused before the exchange is used up, so the right one can still
      // follow.
      if (!s->exchange || body->value("c", "") != s->challenge) return s->refuse("a stale c");
      const auto [m1, m2] = srp_proofs(*s->exchange, s->verifier, kAppleId, s->salt);
      // Cleared before the proofs are compared: after a wrong password the client has to begin
      // again with init.
      s->exchange.reset();
      // The client sends both proofs, its own M1 and the M2 it expects from the server, and both
      // must match.
      if (unbase64(body->value("m1", "")) != m1 || unbase64(body->value("m2", "")) != m2) {
        return sign_in_reply(FakeResponse::json(R"({"serviceErrors":[{"code":"-20101"}]})", 401));
      }
      // Counts every right password, even when the answer below is 409 or 412.
      ++s->sign_ins;
      bool trusted = false;
      // A body without trustTokens yields null here, and a loop over null does nothing, so the
      // sign-in simply is not trusted.
      for (const auto& token : (*body)["trustTokens"]) {
        if (token.is_string() && s->trust_tokens.contains(token.get<std::string>())) trusted = true;
      }
      // A known trust token stands in for the code, so the account login will not ask for one.
      s->verified = trusted;
      s->session_token = s->next("session");
      // The 412 carries no session token; the client gets it by completing the repair.
      if (s->settings.repair && !s->repaired) return sign_in_reply(FakeResponse::json("{}", 412));
      // With challenge_at_login the missing code is not reported here. The sign-in ends with 200,
      // and it is the account login that says a challenge is required.
      if (s->settings.two_factor && !trusted && !s->settings.challenge_at_login) {
        return sign_in_reply(FakeResponse::json(R"({"authType":"hsa2"})", 409)
                                 .with_header("X-Apple-Session-Token", s->session_token));
      }
      return sign_in_reply(FakeResponse::json(R"({"authType":"hsa2"})")
                               .with_header("X-Apple-Session-Token", s->session_token)
                               .with_header("X-Apple-ID-Account-Country", "USA"));
    }
    if (path == "/repair/complete" && r.method == "POST") {
      if (r.body != "{}") return s->refuse("repair with " + r.body);
      s->repaired = true;
      // Hands out the token made at complete, not a new one.
      return sign_in_reply(
          FakeResponse::text(204, "").with_header("X-Apple-Session-Token", s->session_token));
    }
    if (path.empty() && r.method == "GET") {
      json phones = json::array();
      // Each phone in the settings is a JSON text and must parse; text that does not would throw
      // here.
      for (const auto& phone : s->settings.phones) phones.push_back(json::parse(phone));
      return sign_in_reply(FakeResponse::json(json{
          {"authenticationType", "hsa2"},
          {"noTrustedDevices", s->settings.no_trusted_devices},
          {"trustedPhoneNumbers", phones},
          {"securityCode", {{"length", 6}}}}.dump()));
    }
    // Shared by the device code and the phone code. The session token is replaced, so the one
    // handed out with the 409 no longer works at the account login. The settings choose between
    // 204 and 409 for success, and the new token comes with either.
    const auto accept_code = [&]() {
      s->verified = true;
      s->session_token = s->next("session");
      return FakeResponse::text(s->settings.accept_code_with_409 ? 409 : 204, "")
          .with_header("X-Apple-Session-Token", s->session_token);
    };
    if (path == "/verify/trusteddevice/securitycode" && r.method == "PUT") {
      // A PUT on this path asks for the code to be pushed; the POST below brings the code back.
      if (!r.body.empty()) return s->refuse("a body with the push request");
      return sign_in_reply(FakeResponse::text(204, ""));
    }
    if (path == "/verify/trusteddevice/securitycode" && r.method == "POST") {
      auto body = s->body_json(r, refusal);
      if (!body) return refusal;
      // A wrong code changes nothing but the scnt, so the client can try again. It is not noted as
      // a refusal, since the request itself was well formed.
      if ((*body)["securityCode"]["code"] != kCode) {
        return sign_in_reply(FakeResponse::json(R"({"service_errors":[{"code":"-21669"}]})", 400));
      }
      return sign_in_reply(accept_code());
    }
    if ((path == "/verify/phone" && r.method == "PUT") ||
        (path == "/verify/phone/securitycode" && r.method == "POST")) {
      auto body = s->body_json(r, refusal);
      if (!body) return refusal;
      bool known = false;
      for (const auto& text : s->settings.phones) {
        const json phone = json::parse(text);
        // phoneNumber must hold the id and nothing else, and the mode must be the phone's
        // pushMode, or "sms" if it has none. A phone listed as {"id":3} is matched by {"id":3}
        // with "sms".
        if (phone.contains("id") && (*body)["phoneNumber"] == json{{"id", phone["id"]}} &&
            (*body)["mode"] == phone.value("pushMode", std::string("sms"))) {
          known = true;
        }
      }
      if (!known) return s->refuse("an unknown phone or mode: " + r.body);
      if (path == "/verify/phone") return sign_in_reply(FakeResponse::json("{}"));
      if ((*body)["securityCode"]["code"] != kCode) {
        return sign_in_reply(FakeResponse::json(R"({"service_errors":[{"code":"-21669"}]})", 400));
      }
      return sign_in_reply(accept_code());
    }
    if (path == "/2sv/trust" && r.method == "GET") {
      // Needs a code accepted in this sign-in, or a known trust token sent at complete.
      if (!s->verified) return s->refuse("trust asked for without a code", 401);
      s->last_trust = s->next("trust");
      s->trust_tokens.insert(s->last_trust);
      // Replaced once more, so a client that asks for trust must log in with the token from this
      // reply and not with the one that came with the code.
      s->session_token = s->next("session");
      return sign_in_reply(FakeResponse::text(204, "")
                               .with_header("X-Apple-TwoSV-Trust-Token", s->last_trust)
                               .with_header("X-Apple-Session-Token", s->session_token));
    }
    return s->refuse("no such sign-in request: " + r.method + " " + r.path, 404);
  });

  // --- The setup service --------------------------------------------------------------------

  const auto web_headers_wrong = [](const RecordedRequest& r) -> std::optional<std::string> {
    // The content type is asked for on every request, even a GET without a body.
    if (r.header("Origin") != kWebOrigin || r.header("Referer") != std::string(kWebOrigin) + "/" ||
        r.header("User-Agent") != kUserAgent || r.header("Content-Type") != "application/json") {
      return r.method + " " + r.path + " without the web client's headers";
    }
    return std::nullopt;
  };
  const auto web_session_ok = [s](const RecordedRequest& r) {
    const auto cookies = cookies_of(r);
    const auto token = cookies.find(kWebCookie);
    // Compares the cookie's value as sent. The tokens are stored without the quotes that
    // Set-Cookie puts around them, so the cookie has to come back without them.
    return token != cookies.end() && s->web_tokens.contains(token->second);
  };

  apple_.route_prefix("POST", "/setup/ws/1/", [=](const RecordedRequest& r) -> FakeResponse {
    std::lock_guard lock(s->mutex);
    if (auto wrong = web_headers_wrong(r)) return s->refuse(*wrong);
    // The last slash of the route's prefix is kept, so paths read "/validate" and the like.
    const std::string path = r.path.substr(std::string_view("/setup/ws/1").size());
    // Both addresses lead to the same service, but the second ends in a slash and the first does
    // not; a client that joins paths has to cope with both.
    const auto account = [&](bool challenge) {
      return json{
          {"dsInfo", {{"dsid", "1234567"}, {"hsaVersion", 2}}},
          {"hsaChallengeRequired", challenge},
          {"webservices",
           {{"drivews", {{"url", s->drive_origin}, {"pcsRequired", s->settings.pcs_required}}},
            {"docws", {{"url", s->drive_origin + "/"}}}}}}
          .dump();
    };
    FakeResponse refusal;
    if (path == "/accountLogin") {
      if (r.has_header("Cookie")) return s->refuse("cookies sent with the account login");
      auto body = s->body_json(r, refusal);
      if (!body) return refusal;
      // Only the newest session token is accepted. The test for an empty one matters before any
      // sign-in: a body without a token would otherwise equal the token not yet made.
      if (body->value("dsWebAuthToken", "") != s->session_token || s->session_token.empty() ||
          body->value("extended_login", false) != true) {
        return FakeResponse::json(R"({"error":"invalid session"})", 421);
      }
      const std::string trust = body->value("trustToken", "");
      // Any one of three things avoids the challenge: no two-factor in the settings, a sign-in
      // already verified, or a known trust token in this body.
      const bool challenge =
          s->settings.two_factor && !s->verified && !s->trust_tokens.contains(trust);
      FakeResponse reply = FakeResponse::json(account(challenge));
      // A challenged login still gets 200 and the account, but no web cookie, so drive requests
      // fail until the code is done and the login repeated.
      if (!challenge) {
        const std::string token = s->next("web");
        s->web_tokens.insert(token);
        s->expired_status.reset();
        reply.headers.emplace_back(
            "Set-Cookie", kWebCookie + std::string("=\"") + token + "\"; Path=/; HttpOnly");
        reply.headers.emplace_back("Set-Cookie", "X-APPLE-WEBAUTH-USER=\"v=1:s=0\"; Path=/");
      }
      return reply;
    }
    if (path == "/validate") {
      if (!r.body.empty()) return s->refuse("a body with validate");
      // An expired session always shows as 421 here, whatever status was chosen for the drive
      // requests.
      if (!web_session_ok(r) || s->expired_status) return FakeResponse::json("{}", 421);
      return FakeResponse::json(account(false));
    }
    if (path == "/requestPCS") {
      if (!web_session_ok(r)) return FakeResponse::json("{}", 401);
      auto body = s->body_json(r, refusal);
      if (!body) return refusal;
      if (*body != json{{"appName", "iclouddrive"}, {"derivedFromUserAction", true}}) {
        return s->refuse("requestPCS with " + r.body);
      }
      // Counted before it is compared: with approve_on_attempt at 3, the first two requests are
      // told to wait and the third succeeds. The count is not set back, so later requests succeed
      // as well.
      ++s->pcs_requests;
      if (s->pcs_requests < s->settings.approve_on_attempt) {
        return FakeResponse::json(R"({"isWaitingForConsent":true,"status":"waiting"})");
      }
      FakeResponse reply = FakeResponse::json(R"({"status":"success"})");
      // Without this setting the answer is a success that brings no cookie, and a drive that
      // requires the cookie goes on answering 403.
      if (s->settings.pcs_sends_key) {
        reply.headers.emplace_back("Set-Cookie",
                                   std::string(kPcsCookie) + "=" + s->next("pcs") + "; Path=/");
      }
      return reply;
    }
    return s->refuse("no such setup request: " + r.path, 404);
  });

  // --- The drive and document services ------------------------------------------------------

  const auto find_item = [store](const std::string& drivewsid) {
    return store->get(store_id(drivewsid));
  };
  drive_.route_prefix("*", "/", [=](const RecordedRequest& r) -> FakeResponse {
    std::lock_guard lock(s->mutex);
    // The order decides the answer when several things are wrong: headers first, then the web
    // session, then expiry, then the documents key.
    if (auto wrong = web_headers_wrong(r)) return s->refuse(*wrong);
    if (!web_session_ok(r)) return FakeResponse::json(R"({"error":"no session"})", 401);
    if (s->expired_status) return FakeResponse::json("{}", *s->expired_status);
    if (s->settings.pcs_required && !cookies_of(r).contains(kPcsCookie)) {
      return s->refuse("a drive request without the documents key", 403);
    }
    FakeResponse refusal;
    std::optional<json> body;
    // Every POST has its body checked here, before the path is looked at. For other methods body
    // stays empty.
    if (r.method == "POST") {
      body = s->body_json(r, refusal);
      if (!body) return refusal;
    }
    const std::string& path = r.path;

    if (path == "/retrieveItemDetailsInFolders") {
      const json& wanted = (*body)[0];
      // The expected value is built with the request's own drivewsid, so the comparison tests the
      // rest: both flags false and no further key. A missing id becomes an empty one in the
      // expected value, which then differs.
      if (wanted != json{{"drivewsid", wanted.value("drivewsid", "")},
                         {"includeHierarchy", false},
                         {"partialData", false}}) {
        return s->refuse("a listing asked with " + r.body);
      }
      const std::string id = wanted["drivewsid"];
      const auto folder = find_item(id);
      if (!folder || !folder->is_dir) {
        // An unknown folder is reported inside a 200 answer, so a client has to read the status of
        // the element and not just the HTTP status.
        return FakeResponse::json(
            json::array({{{"drivewsid", id}, {"status", "ID_INVALID"}}}).dump());
      }
      json items = json::array();
      for (const auto& child : store->children(folder->id)) items.push_back(item_json(child));
      for (const auto& raw : s->raw_items[folder->id]) items.push_back(json::parse(raw));
      return FakeResponse::json(
          json::array({{{"drivewsid", id}, {"name", folder->name}, {"items", items}}}).dump());
    }
    if (path == "/createFolders") {
      const std::string destination = body->value("destinationDrivewsId", "");
      const json& folders = (*body)["folders"];
      if (!folders.is_array() || folders.size() != 1) return s->refuse("createFolders " + r.body);
      const std::string client_id = folders[0].value("clientId", "");
      const std::string name = folders[0].value("name", "");
      // The prefix has 29 characters and the UUID 36, together 65, and the version digit stands at
      // 29 + 14 = 43. The insert fails for an id used before, so a repeated request needs a new
      // one.
      if (!client_id.starts_with("FOLDER::UNKNOWN_ZONE::TempId-") || client_id.size() != 65 ||
          client_id[43] != '4' || !s->client_ids.insert(client_id).second) {
        return s->refuse("a temporary folder id that is not new: " + client_id);
      }
      const auto parent = find_item(destination);
      if (!parent || !parent->is_dir) return s->refuse("createFolders in " + destination);
      if (s->unconfirmed) {
        // True makes the folder but does not say so, false makes nothing. Both answers are the
        // same, so only a listing shows which happened.
        if (*s->unconfirmed) store->add_folder(parent->id, name);
        return FakeResponse::json(json{{"destinationDrivewsId", destination}}.dump());
      }
      const std::string id = store->add_folder(parent->id, name);
      json made = item_json(*store->get(id));
      // The client's temporary id is sent back beside the real one, so that the two can be
      // matched.
      made["clientId"] = client_id;
      made["status"] = "OK";
      return FakeResponse::json(
          json{{"destinationDrivewsId", destination}, {"folders", json::array({made})}}.dump());
    }
    if (path == "/moveItems" || path == "/renameItems" || path == "/moveItemsToTrash") {
      const json& items = (*body)["items"];
      if (!items.is_array() || items.size() != 1) return s->refuse(path + " with " + r.body);
      const json& entry = items[0];
      const std::string drivewsid = entry.value("drivewsid", "");
      const bool renaming = path == "/renameItems";
      // A rename carries a name and no clientId. A move or a removal carries a clientId equal to
      // the drivewsid and no name. All three need the etag.
      if (renaming == entry.contains("clientId") ||
          (!renaming && entry.value("clientId", "") != drivewsid) ||
          renaming != entry.contains("name") || !entry.contains("etag")) {
        return s->refuse(path + " with the entry " + entry.dump());
      }
      const auto item = find_item(drivewsid);
      if (!item || item->id == store->root()) {
        return FakeResponse::json(
            json{{"items", json::array({{{"drivewsid", drivewsid}, {"status", "ID_INVALID"}}})}}
                .dump());
      }
      // A stale etag leaves the item alone and returns the current one. After touch(), a request
      // with "e0" gets ETAG_CONFLICT and "e1", and can be sent again with that.
      if (entry["etag"] != s->etag_of(item->id)) {
        return FakeResponse::json(json{{"items", json::array({{{"drivewsid", drivewsid},
                                                               {"etag", s->etag_of(item->id)},
                                                               {"status", "ETAG_CONFLICT"}}})}}
                                      .dump());
      }
      if (path == "/moveItemsToTrash") {
        s->trashed.push_back(item->name);
        store->remove(item->id);
        return FakeResponse::json(
            json{{"items", json::array({{{"drivewsid", drivewsid}, {"status", "OK"}}})}}.dump());
      }
      if (renaming) {
        store->rename(item->id, entry.value("name", ""));
      } else {
        const auto target = find_item(body->value("destinationDrivewsId", ""));
        if (!target || !target->is_dir) return s->refuse("a move into " + r.body);
        store->move(item->id, target->id);
      }
      // Raised before the item is described, so the reply holds the new etag that the next change
      // needs. The item is read again because the copy from above still has the old name or
      // parent.
      s->bump(item->id);
      json changed = item_json(*store->get(item->id));
      changed["status"] = "OK";
      return FakeResponse::json(json{{"items", json::array({changed})}}.dump());
    }

    // The document service.
    const std::string ws = std::string("/ws/") + kZone;
    if (path == ws + "/download/by_id" && r.method == "GET") {
      std::string document;
      for (auto& [k, v] : query_pairs(r.query)) {
        if (k == "document_id") document = v;
      }
      // This service takes the bare store id, not the long drive item id.
      const auto item = store->get(document);
      if (!item || item->is_dir) return FakeResponse::json(R"({"error":"NOT_FOUND"})", 404);
      // The bytes are not served here: the client is sent to the content host, which refuses
      // cookies.
      return FakeResponse::json(json{
          {"document_id", document},
          {"data_token", {{"url", s->content_origin + "/download/" + document}, {"token", "t"}}}}
                                    .dump());
    }
    if (path == ws + "/upload/web" && r.method == "POST") {
      const auto size = body->find("size");
      // The size travels as a JSON string, "5" and not 5, and is read as a decimal number below.
      if (size == body->end() || !size->is_string() || body->value("type", "") != "FILE") {
        return s->refuse("an upload asked with " + r.body);
      }
      State::Upload upload;
      // This id only links the upload to its update. The finished file gets another one from the
      // store, and the update's reply tells it.
      upload.document_id = s->next("doc");
      upload.filename = body->value("filename", "");
      upload.content_type = body->value("content_type", "");
      upload.size = std::stoull(size->get<std::string>());
      const std::string token = s->next("up");
      s->uploads[token] = upload;
      return FakeResponse::json(json::array({{{"document_id", upload.document_id},
                                              {"url", s->content_origin + "/upload/" + token}}})
                                    .dump());
    }
    if (path == ws + "/update/documents" && r.method == "POST") {
      // Recorded before the checks, so updates() also shows bodies that were then refused.
      s->updates.push_back(r.body);
      const std::string document = body->value("document_id", "");
      State::Upload* upload = nullptr;
      // The map is keyed by the upload token but the update names the document, so all pending
      // uploads are searched.
      for (auto& [token, pending] : s->uploads) {
        if (pending.document_id == document) upload = &pending;
      }
      const json& data = (*body)["data"];
      // The receipt proves that the bytes came first: it is empty until the content host has taken
      // them, and an empty one is refused even if the request matches it.
      if (!upload || upload->receipt.empty() || data.value("receipt", "") != upload->receipt ||
          (*body)["command"] != "add_file" || (*body)["btime"] != (*body)["mtime"] ||
          (*body)["allow_conflict"] != true) {
        return s->refuse("a document update that does not fit an upload: " + r.body);
      }
      const std::string parent_id = (*body)["path"].value("starting_document_id", "");
      const std::string name = (*body)["path"].value("path", "");
      const auto parent = store->get(parent_id);
      if (!parent || !parent->is_dir) return s->refuse("an update into " + parent_id);
      // An update never replaces a file. To put new content under a name, the client must first
      // trash, move or rename the old file.
      if (!store->find(parent_id, name).empty()) {
        return s->refuse("the document was added beside a file of the same name");
      }
      const std::string id = store->add_file(parent_id, name, upload->bytes.value_or(""));
      // When uploads are not kept, the file was stored empty just above; noting the received size
      // makes it list and download at its real length.
      if (!upload->bytes) s->generated[id] = upload->received;
      const std::int64_t millis = (*body)["mtime"].get<std::int64_t>();
      // mtime counts milliseconds since the epoch. Listings round down, so 1500 shows as one
      // second.
      s->times[id] = std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
      // Comes last because upload points into this map and is used above. Once erased, the same
      // receipt cannot make a second file.
      s->uploads.erase(std::find_if(s->uploads.begin(), s->uploads.end(), [&](const auto& p) {
        return p.second.document_id == document;
      }));
      return FakeResponse::json(
          json{{"results", json::array({{{"document", {{"document_id", id}, {"name", name}}},
                                         {"status", {{"status_code", 0}}}}})}}
              .dump());
    }
    return s->refuse("no such drive request: " + r.method + " " + r.path, 404);
  });

  // --- The content host ---------------------------------------------------------------------

  content_.route_prefix("GET", "/download/", [s, store](const RecordedRequest& r) -> FakeResponse {
    std::lock_guard lock(s->mutex);
    if (r.has_header("Cookie")) return s->refuse("cookies sent to the content host");
    // "/download/" has 10 characters and "/again" has 6; what remains is the store id.
    std::string id = r.path.substr(10);
    const bool second = id.ends_with("/again");
    if (second) id.resize(id.size() - 6);
    // The first request for an id is sent on to the address ending in "/again". The insert
    // succeeds once per id, so later requests are served directly. 330 is no standard redirect
    // status, so the client has to act on it itself.
    if (s->settings.redirect_downloads && !second && s->redirected.insert(id).second) {
      return FakeResponse::text(330, "").with_header(
          "Location", s->content_origin + "/download/" + id + "/again");
    }
    const auto item = store->get(id);
    if (!item) return FakeResponse::text(404, "");
    // Checked before the stored bytes, which are empty for such a file. The Range header plays no
    // part on this path.
    if (auto generated = s->generated.find(id); generated != s->generated.end()) {
      return FakeResponse::generated(generated->second);
    }
    auto reply = ranged_content(r, item->bytes, s->ignore_ranges);
    if (!reply) return s->refuse("range " + r.header("Range").value_or(""));
    return std::move(*reply);
  });
  FakeHttpService* content = &content_;
  content_.route_prefix("POST", "/upload/", [s, content](const RecordedRequest& r) -> FakeResponse {
    std::lock_guard lock(s->mutex);
    if (!s->settings.keep_uploads) content->clear();
    if (r.has_header("Cookie")) return s->refuse("cookies sent to the content host");
    // "/upload/" has 8 characters; the rest is the token that the upload request put into the
    // address.
    const auto upload = s->uploads.find(r.path.substr(8));
    if (upload == s->uploads.end()) return s->refuse("an upload to " + r.path, 404);
    // The type and the size must be those announced: 4 bytes for an upload asked for with "5" are
    // refused. The upload stays pending, so it can be sent again.
    if (r.header("Content-Type") != upload->second.content_type ||
        r.header("Origin") != kWebOrigin || r.header("User-Agent") != kUserAgent ||
        r.body_size != upload->second.size) {
      return s->refuse(fmt::format("an upload of {} bytes as {}", r.body_size,
                                   r.header("Content-Type").value_or("nothing")));
    }
    // Set, not added up, so it holds the size of the last accepted upload.
    s->received_bytes = r.body_size;
    upload->second.received = r.body_size;
    if (s->settings.keep_uploads) upload->second.bytes = r.body;
    // A repeated upload gets a new receipt, and the earlier one no longer fits the update.
    upload->second.receipt = s->next("receipt");
    json single{{"fileChecksum", "fc"},
                {"receipt", upload->second.receipt},
                {"referenceChecksum", "rc"},
                {"size", r.body_size}};
    if (!s->omit_wrapping_key) single["wrappingKey"] = "wk";
    return FakeResponse::json(json{{"singleFile", single}}.dump());
  });
}

FakeICloud::~FakeICloud() = default;

std::string FakeICloud::drivewsid(const std::string& id) const {
  if (id == store_.root()) return std::string("FOLDER::") + kZone + "::root";
  const auto item = store_.get(id);
  // An id the store does not know is written as a file, so this can also build ids of items that
  // do not exist.
  return std::string(item && item->is_dir ? "FOLDER::" : "FILE::") + kZone + "::" + id;
}

std::string FakeICloud::add_generated_file(const std::string& parent, const std::string& name,
                                           std::uint64_t size) {
  // The store comes first because it makes the id under which the size is noted.
  const std::string id = store_.add_file(parent, name, "");
  std::lock_guard lock(state_->mutex);
  state_->generated[id] = size;
  return id;
}

// The folder is named by its store id, not its drivewsid, and further calls add to the list. The
// texts are parsed when the folder is listed, so they must be valid JSON.
void FakeICloud::add_raw_items(const std::string& folder, std::vector<std::string> items) {
  std::lock_guard lock(state_->mutex);
  auto& list = state_->raw_items[folder];
  list.insert(list.end(), items.begin(), items.end());
}

// Raises the etag and nothing else, as if someone had changed the item elsewhere; the etag a
// client holds is then stale.
void FakeICloud::touch(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  state_->bump(id);
}

// Lasts until an account login succeeds without a challenge.
void FakeICloud::expire_sessions(std::uint16_t status) {
  std::lock_guard lock(state_->mutex);
  state_->expired_status = status;
}

// Either value switches the unconfirmed answers on, and no call switches them off again.
void FakeICloud::unconfirmed_folders(bool make) {
  std::lock_guard lock(state_->mutex);
  state_->unconfirmed = make;
}

void FakeICloud::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_ranges = ignore;
}

void FakeICloud::omit_wrapping_key(bool omit) {
  std::lock_guard lock(state_->mutex);
  state_->omit_wrapping_key = omit;
}

// Returns a copy made under the lock, so it can be read while requests go on; the lists below do
// the same.
std::vector<std::string> FakeICloud::refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

// Names, not ids, in the order the items were trashed.
std::vector<std::string> FakeICloud::trashed() const {
  std::lock_guard lock(state_->mutex);
  return state_->trashed;
}

std::vector<std::string> FakeICloud::updates() const {
  std::lock_guard lock(state_->mutex);
  return state_->updates;
}

std::size_t FakeICloud::sign_ins() const {
  std::lock_guard lock(state_->mutex);
  return state_->sign_ins;
}

// Includes the requests that were told to wait.
std::size_t FakeICloud::pcs_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->pcs_requests;
}

// Empty until a client has asked for trust. Tokens handed out earlier stay valid beside this one.
std::string FakeICloud::current_trust_token() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_trust;
}

std::uint64_t FakeICloud::received_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->received_bytes;
}

}  // namespace quillon::test
