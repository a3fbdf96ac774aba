/*
 * Plays a Filen account whose contents are really encrypted, so that a client's sealing, opening
 * and hashing are checked and not just its calls. Requests enter through answer(), which takes
 * mutex_, checks the API key, handles raw chunks itself and passes the JSON calls on to api(). The
 * tree of names lives in store_, while folder_metadata_ and files_ hold the sealed or decrypted
 * details under the same ids, so changes must keep them in step. Chunks wait in pending_chunks_
 * until "/v3/upload/done" turns them into a file. The account's version, chosen at construction,
 * decides which keys, sealed forms and name hashes apply.
 */
#include "support/fake_filen.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/drive_crypto.hpp"

namespace quillon::test {

namespace dc = drive_crypto;
using nlohmann::json;

namespace {

// The accounts' derivations by tests/cloud/e2e_drives_kat.py (hashlib and argon2).
constexpr const char* kV2Salt = "filen-salt-0123456789";
// Used as text and not decoded from hex: aes_key_of() derives the AES key from these characters.
constexpr const char* kV2MasterKey =
    "7a107121d200a6a36acd3a95953b7636c87f905239a6ab10854b53758cb716c2";
constexpr const char* kV2Login =
    "2fc79687d30695e2983baafc836b8db33b142b01d2b96f9b1e27b4f28569e80e4d7493594862b445252ace2d767c"
    "d1d5e0eb0b096f04d77a0201593349751be8";
constexpr const char* kV3Salt = "a0b1c2d3e4f5061728394a5b6c7d8e9f";
// Decoded to raw bytes by the constructor, and used to seal the account's data key for
// "/v3/user/dek".
constexpr const char* kV3Kek = "90a4cb4570cb6ab19236393fbc8b7e6f174f3de8ce0255cd84068cd0a68622a6";
constexpr const char* kV3Login = "89c60cc89abca3e63450a9d2e77fc1d2121e6edd0ddfc667beb595a4cf2e0394";
constexpr const char* kSecondMasterKey = "second-master-key-of-the-account";
// HKDF-SHA256 over the private exponent of the key below, info "hmac-sha256-key".
constexpr const char* kIndexKey =
    "d10f183a4c3c86085b1393c843e2ef85c5e6515288c1fcb14ebd218d160177b1";
// The DER of the fixed 1024-bit key of tests/engine/crypto_kat.py, in base64.
constexpr const char* kPrivateKeyDer =
    "MIICixNKJTLFAsppipuS3m3IZONMUCSZJwPyaaKmBjSGKwPHEH1zXhOjELEmnPHrZ2n4mS/TXWuKO0wWDf1fYmS7e2Cm"
    "5IB/7TXaBp/p0Y8EK4K0jQFBwzd4oahWWCa8vV98pJbEkWhCoC0KmK4HQX1zhPTE6xeV5AxJ6rv0+xLoOTmPiYEsgQi0"
    "e3mSp2Z7EpYn1eRaPbdMMcS/2ozMIOvGlIQbAgMBAAECgYBRsdKoHfn+xwYbQQVHh/MAuUW3DPXWWGSBT9LNym33uLnj"
    "YNiVGduLv/axQg97tNQ/nWtw6GQCKi89I7PCjwm72pm48lTXPp6pZSNE1tSWdcWwkMTeaCEx0q/RhfDGLfzFl0DNjAD5"
    "1MBdTU7e8OYvzavooJkfD2UGMLkuilzMwQJBAOkflp56Vy73v1pFH14NxstN5E8O1HaGF8fe7QsdXCZ816CHVhduayXD"
    "a+R2kr4SSm3j79rmm0kYkD8PKPt6MFUCQQDRrfhjPJvoIyjs/314o4notEuvhT+YYbOyrrKhH41fFtriUlKY1Ah0+k9V"
    "kSoy3YYFg91i0OYLbUitgRQNiZKvAkEAgra2kpfQiMJbpfb6Fpes7tP2/yk2klqvvN9PlJraz63Sje00paDBLYR827Zs"
    "o2zIFQPoupnxWjQOtXz/oropnQJBAK420c4CKbeynuprTSDTIF6MjuYC3FgLtXac2CYvRRLgtnSc2avJYE1xPEFoH5ur"
    "mxMyANt9neWYo24ldTfaOlkCQAEAOEfD7XGBSurJyGNaa41W6WUR8cMfuNFVgksgQlk/D7ZHmIgNjjowwzweHQe34HlE"
    "ctl3rkR0UHVgZ8iUli8=";
// The plain size at which add_file() cuts content. Uploaded chunks are kept as the client split
// them.
constexpr std::size_t kChunk = 1'048'576;

// The key text serves as both password and salt, with one round, so the same text gives the same
// 32 bytes on both sides.
std::string aes_key_of(std::string_view key_text) {
  return dc::pbkdf2("SHA512", key_text, key_text, 1, 32);
}

std::string alphanumeric(std::size_t count) {
  static const std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (unsigned char c : dc::random_bytes(count)) out.push_back(kChars[c % kChars.size()]);
  return out;
}

// The result is "002", the 12 characters of the IV and the sealed bytes in base64. The IV stands
// in the text as it is, which is why it is drawn from letters and digits and used undecoded as the
// nonce.
std::string seal_v2(std::string_view key, std::string_view plain) {
  const std::string iv = alphanumeric(12);
  return "002" + iv + dc::base64(dc::gcm_seal(key, iv, plain));
}

std::optional<std::string> open_v2(std::string_view key, std::string_view text) {
  // 15 is the 3 characters of the version plus the 12 of the IV, so the cuts below stay within the
  // text. Bad base64 and a wrong key also end in an empty result.
  if (text.size() < 15 || !text.starts_with("002")) return std::nullopt;
  auto sealed = dc::unbase64(text.substr(15));
  if (!sealed) return std::nullopt;
  return dc::gcm_open(key, text.substr(3, 12), *sealed);
}

// A file key comes in two shapes: 64 characters are read as hex for 32 bytes, and any other length
// is used as its own bytes. 64 characters that aren't hex give an empty key.
std::string key_bytes(std::string_view key_text) {
  if (key_text.size() == 64) return dc::unhex(key_text).value_or("");
  return std::string(key_text);
}

// Changes A to Z only; the bytes of other letters, such as accented ones in UTF-8, stay as they
// are.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

FakeResponse filen_ok(json data) {
  json body = {{"status", true}, {"message", "ok"}};
  // With null data the member is left out of the reply altogether.
  if (!data.is_null()) body["data"] = std::move(data);
  return FakeResponse::json(body.dump());
}

// A refusal normally travels with HTTP status 200 and is told by "status": false; the callers that
// need 401 or 400 pass it.
FakeResponse refuse(std::string code, std::string message, std::uint16_t status = 200) {
  return FakeResponse::json(
      json{{"status", false}, {"code", std::move(code)}, {"message", std::move(message)}}.dump(),
      status);
}

// Returns the raw value without percent-decoding, or an empty string if the key is absent. In
// "uuid=u1&index=0" the first pair ends at 7, the search goes on at 8 and "index" gives "0". The
// "=" must follow the key directly, so a longer key with the same beginning doesn't match.
std::string filen_query_value(std::string_view query, std::string_view key) {
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return {};
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Version 3 gets a key-encryption key and a data key; any other number gets the two master keys.
FakeFilen::FakeFilen(int auth_version, FakeHttpService::Config service)
    : auth_version_(auth_version), service_(std::move(service)) {
  if (auth_version == 3) {
    salt_ = kV3Salt;
    login_password_ = kV3Login;
    kek_ = *dc::unhex(kV3Kek);
    // The data key is the bytes 0 to 31, the same on every run.
    for (int i = 0; i < 32; ++i) dek_.push_back(static_cast<char>(i));
  } else {
    salt_ = kV2Salt;
    login_password_ = kV2Login;
    master_keys_ = {kV2MasterKey, kSecondMasterKey};
  }
  index_key_ = *dc::unhex(kIndexKey);
  // Kept apart from the store's own root, so set_root_uuid() changes what "/v3/user/baseFolder"
  // answers without touching the tree.
  root_uuid_ = store_.root();
  // The exported key works from the start, while kApiKey is accepted only after a login.
  api_keys_ = {kExportedApiKey};
  service_.fallback([this](const RecordedRequest& request) { return answer(request); });
}

std::string FakeFilen::first_master_key() const { return kV2MasterKey; }
std::string FakeFilen::second_master_key() const { return kSecondMasterKey; }
std::string FakeFilen::dek() const { return dek_; }

// Takes no lock, because add_folder() and the request handlers call it with mutex_ already held.
// It draws a fresh nonce or salt each time, so sealing the same text twice gives different
// results.
std::string FakeFilen::seal(std::string_view plain, Form form) const {
  switch (form) {
    case Form::V2:
      return seal_v2(aes_key_of(kV2MasterKey), plain);
    case Form::V2Second:
      return seal_v2(aes_key_of(kSecondMasterKey), plain);
    case Form::V3: {
      // The 12 nonce bytes become 24 hex characters after "003", so the base64 part starts at 27.
      // The code that opens this form cuts at the same places.
      const std::string nonce = dc::random_bytes(12);
      return "003" + dc::hex(nonce) + dc::base64(dc::gcm_seal(dek_, nonce, plain));
    }
    case Form::Salted:
      // This form takes the master key's text directly, without aes_key_of(), and has no version
      // prefix.
      return dc::base64(dc::salted_seal(kV2MasterKey, dc::random_bytes(8), plain));
  }
  return {};
}

// Names that differ only in ASCII case share a hash: "Notes.TXT" is hashed as "notes.txt". Version
// 3 uses an HMAC under the index key; otherwise SHA-1 runs over the hex text of the SHA-512, not
// over its raw bytes.
std::string FakeFilen::name_hash(std::string_view name) const {
  const std::string lowered = ascii_lower(std::string(name));
  if (auth_version_ == 3) return dc::hex(dc::hmac_sha256(index_key_, lowered));
  return dc::hex(dc::sha1(dc::hex(dc::sha512(lowered))));
}

std::string FakeFilen::add_folder(const std::string& parent, const std::string& name) {
  std::lock_guard lock(mutex_);
  const std::string id = store_.add_folder(parent, name);
  folder_metadata_[id] = seal(json{{"name", name}, {"creation", now_ms()}}.dump(),
                              auth_version_ == 3 ? Form::V3 : Form::V2);
  return id;
}

std::string FakeFilen::add_file(const std::string& parent, const std::string& name,
                                const std::string& content, bool hex_key) {
  std::lock_guard lock(mutex_);
  const std::string id = store_.add_file(parent, name, content);
  File file;
  // Both shapes stand for 32 bytes of key: 64 hex characters or 32 plain ones. key_bytes() tells
  // them apart by length.
  file.key = hex_key ? dc::hex(dc::random_bytes(32)) : alphanumeric(32);
  const std::string key = key_bytes(file.key);
  // Each chunk is its own nonce followed by the sealed bytes. Content of 1,572,864 bytes makes two
  // chunks, of 1,048,576 and 524,288 plain bytes; empty content makes none.
  for (std::size_t at = 0; at < content.size(); at += kChunk) {
    const std::string nonce = dc::random_bytes(12);
    file.chunks.push_back(nonce + dc::gcm_seal(key, nonce, content.substr(at, kChunk)));
  }
  // Held as a plain object and sealed when a listing asks for it.
  file.metadata = {{"name", name},    {"size", content.size()},        {"mime", "text/plain"},
                   {"key", file.key}, {"lastModified", 1700000000123}, {"creation", 1}};
  files_[id] = std::move(file);
  return id;
}

void FakeFilen::add_raw_item(const std::string& parent, bool folder, json item) {
  std::lock_guard lock(mutex_);
  // A private mark that tells listing() which array the item belongs in; it is taken off before
  // the item is sent.
  item["folder_kind"] = folder;
  raw_items_[parent].push_back(std::move(item));
}

std::optional<FakeFilen::File> FakeFilen::file(const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(uuid);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// Replaces the details but adds nothing to the tree, so a uuid unknown to store_ won't show up in
// a listing.
void FakeFilen::set_file(const std::string& uuid, File file) {
  std::lock_guard lock(mutex_);
  files_[uuid] = std::move(file);
}

std::optional<std::string> FakeFilen::content(const std::string& uuid) const {
  // file() locks and returns a copy, so the decryption runs without the mutex.
  const auto held = file(uuid);
  if (!held) return std::nullopt;
  const std::string key = key_bytes(held->key);
  std::string out;
  for (const auto& chunk : held->chunks) {
    // A chunk must at least hold its nonce. One chunk that is too short or doesn't open voids the
    // whole result, whereas a file without chunks gives an empty string.
    if (chunk.size() < 12) return std::nullopt;
    auto plain = dc::gcm_open(key, chunk.substr(0, 12), chunk.substr(12));
    if (!plain) return std::nullopt;
    out += *plain;
  }
  return out;
}

// Without a value, logins need no code.
void FakeFilen::set_two_factor(std::optional<std::string> code) {
  std::lock_guard lock(mutex_);
  two_factor_ = std::move(code);
}
// Without a value, "/v3/user/keyPair/info" seals the built-in key; a given text is sent as it is.
void FakeFilen::set_private_key(std::optional<std::string> sealed) {
  std::lock_guard lock(mutex_);
  private_key_ = std::move(sealed);
}
void FakeFilen::set_root_uuid(std::string uuid) {
  std::lock_guard lock(mutex_);
  root_uuid_ = std::move(uuid);
}
std::vector<json> FakeFilen::search_items() const {
  std::lock_guard lock(mutex_);
  return search_items_;
}
std::vector<std::string> FakeFilen::removals() const {
  std::lock_guard lock(mutex_);
  return removals_;
}

// Expects the caller to hold mutex_. The tree decides what is listed: a file without an entry in
// files_ is skipped, and a folder without metadata gets an empty name.
json FakeFilen::listing(const std::string& folder) const {
  json uploads = json::array(), folders = json::array();
  for (const FakeItem& item : store_.children(folder)) {
    if (item.is_dir) {
      auto sealed = folder_metadata_.find(item.id);
      folders.push_back({{"uuid", item.id},
                         {"name", sealed == folder_metadata_.end() ? "" : sealed->second},
                         {"parent", folder},
                         {"timestamp", 1700000000}});
      continue;
    }
    auto held = files_.find(item.id);
    if (held == files_.end()) continue;
    const File& file = held->second;
    // Metadata set as a string goes out unchanged, which lets a test list text that doesn't open.
    // An object is sealed anew for each listing.
    std::string sealed = file.metadata.is_string()
                             ? file.metadata.get<std::string>()
                             : seal(file.metadata.dump(), auth_version_ == 3 ? Form::V3 : Form::V2);
    uploads.push_back({{"uuid", item.id},
                       {"metadata", sealed},
                       {"bucket", file.bucket},
                       {"region", file.region},
                       {"version", file.version},
                       {"chunks", file.chunks.size()},
                       {"parent", folder}});
  }
  if (auto raw = raw_items_.find(folder); raw != raw_items_.end()) {
    // Copied on purpose: removing the mark from the stored item would break the next listing.
    for (json item : raw->second) {
      const bool is_folder = item["folder_kind"].get<bool>();
      item.erase("folder_kind");
      (is_folder ? folders : uploads).push_back(std::move(item));
    }
  }
  return {{"uploads", uploads}, {"folders", folders}};
}

// Holds mutex_ for the whole request, including api() and listing(), which rely on it. The order
// matters: chunk bodies are raw bytes and have to be dealt with before the body is parsed as JSON.
FakeResponse FakeFilen::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  const bool open_path = request.path == "/v3/auth/info" || request.path == "/v3/login";
  if (!open_path) {
    const auto auth = request.header("Authorization");
    // "Bearer " is 7 characters long, and the prefix test comes before the cut.
    const bool known = auth && auth->starts_with("Bearer ") && api_keys_.contains(auth->substr(7));
    if (!known) return refuse("unauthorized", "Invalid API key", 401);
  }
  if (request.path == "/v3/upload" && request.method == "POST") {
    const std::string uuid = filen_query_value(request.query, "uuid");
    const std::string index = filen_query_value(request.query, "index");
    // The hash covers the sealed bytes as sent, not the plain content.
    if (dc::hex(dc::sha512(request.body)) != filen_query_value(request.query, "hash")) {
      return refuse("invalid_hash", "The chunk's hash doesn't match");
    }
    if (filen_query_value(request.query, "uploadKey").size() != 32 ||
        !store_.get(filen_query_value(request.query, "parent"))) {
      return refuse("invalid_params", "Invalid parameters");
    }
    auto& chunks = pending_chunks_[uuid];
    const std::size_t n = std::stoul(index);
    // Chunks may arrive in any order: index 2 first makes three slots, with 0 and 1 empty until
    // theirs come. Sending an index again replaces its bytes.
    if (chunks.size() <= n) chunks.resize(n + 1);
    chunks[n] = request.body;
    return filen_ok(json{{"bucket", "filen-1"}, {"region", "de-1"}});
  }
  if (!request.path.starts_with("/v3/")) {
    // A chunk: /{region}/{bucket}/{uuid}/{index}.
    std::vector<std::string> parts;
    // Starts after the leading slash, so "/de-1/filen-1/u1/0" gives four parts. A trailing slash
    // would add an empty fifth part and end in the 404.
    for (std::size_t start = 1; start <= request.path.size();) {
      const std::size_t end = std::min(request.path.find('/', start), request.path.size());
      parts.push_back(request.path.substr(start, end - start));
      start = end + 1;
    }
    auto held = parts.size() == 4 ? files_.find(parts[2]) : files_.end();
    if (request.method != "GET" || held == files_.end() || parts[0] != held->second.region ||
        parts[1] != held->second.bucket) {
      return FakeResponse::text(404, "no such chunk");
    }
    const std::size_t n = std::stoul(parts[3]);
    if (n >= held->second.chunks.size()) return FakeResponse::text(404, "no such chunk");
    return FakeResponse::text(200, held->second.chunks[n], "application/octet-stream");
  }
  // Stays null for a request without a body; text() in api() then finds no member and returns
  // empty strings.
  json body;
  if (!request.body.empty()) {
    // Parsing without exceptions gives a discarded value for bad JSON. As this JSON type keeps its
    // members sorted, writing it out again must reproduce the body: {"b":1,"a":2} would come back
    // as {"a":2,"b":1} and is refused.
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() ||
        request.header("Content-Type") != "application/json" ||
        body.dump() != request.body) {  // compact, members in key order
      return refuse("invalid_body", "The body isn't compact JSON with sorted members", 400);
    }
  }
  return api(request, body);
}

// Called by answer() with mutex_ held. Each route checks its input before it changes the tree, so
// a refused call leaves the items as they were.
FakeResponse FakeFilen::api(const RecordedRequest& request, const json& body) {
  const std::string& path = request.path;
  // A missing member and one that isn't a string both read as empty, so they fail the comparisons
  // below instead of throwing.
  const auto text = [&](const char* name) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const bool v3 = auth_version_ == 3;
  if (path == "/v3/auth/info") {
    if (text("email") != FakeFilen::kEmail) return refuse("email_not_found", "No such account");
    return filen_ok({{"authVersion", auth_version_}, {"salt", salt_}, {"id", 42}});
  }
  if (path == "/v3/login") {
    if (text("email") != kEmail || text("password") != login_password_ ||
        body.value("authVersion", 0) != auth_version_) {
      return refuse("email_or_password_wrong", "Email address or password is wrong");
    }
    // Reached only with the right password, so a wrong password is reported before a missing code.
    // The text "XXXXXX" counts as no code given and asks for one; any other mismatch is a wrong
    // code.
    if (two_factor_ && text("twoFactorCode") != *two_factor_) {
      if (text("twoFactorCode") == "XXXXXX") {
        return refuse("enter_2fa", "Please enter your Two Factor Authentication code");
      }
      return refuse("wrong_2fa", "Invalid Two Factor Authentication code");
    }
    // From here on answer() accepts this key.
    api_keys_.insert(kApiKey);
    return filen_ok({{"apiKey", kApiKey}, {"publicKey", ""}});
  }
  if (path == "/v3/user/masterKeys" && !v3) {
    // Whatever key the client sent, the account's keys come sealed under its first one.
    if (text("masterKeys").empty()) return refuse("invalid_params", "No master keys");
    std::string joined;
    // The keys are joined by "|", with the first master key in front.
    for (const auto& key : master_keys_) joined += (joined.empty() ? "" : "|") + key;
    return filen_ok({{"keys", seal_v2(aes_key_of(master_keys_[0]), joined)}});
  }
  if (path == "/v3/user/dek" && v3) {
    const std::string nonce = dc::random_bytes(12);
    // What is sealed is the data key's hex text, so the client opens 64 characters and has to
    // decode them to 32 bytes.
    return filen_ok(
        {{"dek", "003" + dc::hex(nonce) + dc::base64(dc::gcm_seal(kek_, nonce, dc::hex(dek_)))}});
  }
  if (path == "/v3/user/keyPair/info") {
    const std::string sealed =
        private_key_ ? *private_key_ : seal(kPrivateKeyDer, v3 ? Form::V3 : Form::V2);
    return filen_ok({{"privateKey", sealed}, {"publicKey", "unused"}});
  }
  if (path == "/v3/user/baseFolder") return filen_ok({{"uuid", root_uuid_}});
  if (path == "/v3/dir/content") {
    const std::string uuid = text("uuid");
    const auto folder = store_.get(uuid);
    if (!folder || !folder->is_dir) return refuse("folder_not_found", "Folder not found");
    return filen_ok(listing(uuid));
  }
  if (path == "/v3/search/add") {
    for (const auto& item : body.value("items", json::array())) search_items_.push_back(item);
    return filen_ok(nullptr);
  }
  if (path == "/v3/dir/create") {
    const std::string parent = text("parent");
    const auto parent_item = store_.get(parent);
    if (!parent_item || !parent_item->is_dir) return refuse("folder_not_found", "No parent");
    const std::string sealed = text("name");
    // Only the first master key is tried, so a name sealed under the second one is refused.
    auto plain = v3 ? std::optional<std::string>() : open_v2(aes_key_of(master_keys_[0]), sealed);
    if (v3 && sealed.size() > 27) {
      plain = dc::gcm_open(dek_, dc::unhex(sealed.substr(3, 24)).value_or(""),
                           dc::unbase64(sealed.substr(27)).value_or(""));
    }
    // Text that opens but isn't JSON yields a discarded value, which fails the object test just
    // like text that didn't open.
    const json metadata = plain ? json::parse(*plain, nullptr, false) : json();
    if (!metadata.is_object() || !metadata.contains("name") || !metadata.contains("creation")) {
      return refuse("invalid_name", "The folder's metadata doesn't decrypt");
    }
    const std::string name = metadata["name"].get<std::string>();
    // Computed from the decrypted name, so the hash and the sealed name must agree.
    if (text("nameHashed") != name_hash(name)) return refuse("invalid_hash", "Wrong name hash");
    const std::string id = store_.add_folder(parent, name);
    // Keeps the client's own sealed text, which later listings return unchanged.
    folder_metadata_[id] = sealed;
    return filen_ok({{"uuid", id}});
  }
  for (const char* kind : {"dir", "file"}) {
    for (const char* how : {"trash", "delete/permanent"}) {
      // Two kinds and two ways make four routes, such as "/v3/file/delete/permanent".
      if (path != fmt::format("/v3/{}/{}", kind, how)) continue;
      const auto item = store_.get(text("uuid"));
      if (!item || item->is_dir != (std::string_view(kind) == "dir")) {
        return refuse("not_found", "No such item");
      }
      // Trashing takes the item out of the tree just as deleting does; only the note in removals_
      // tells them apart. A file's entry in files_ remains, so file() and content() still answer
      // for its uuid.
      store_.remove(item->id);
      removals_.push_back(fmt::format("{}/{} {}", kind, how, item->id));
      return filen_ok(nullptr);
    }
  }
  if (path == "/v3/dir/metadata" || path == "/v3/file/metadata") {
    const bool is_file = path == "/v3/file/metadata";
    const auto item = store_.get(text("uuid"));
    if (!item || item->is_dir == is_file) return refuse("not_found", "No such item");
    const std::string sealed = text(is_file ? "metadata" : "name");
    // Null for a folder, which has no key of its own and skips the check of the separately sealed
    // name.
    File* held = is_file ? &files_[item->id] : nullptr;
    // The metadata must open under the account's keys and carry the new name.
    std::optional<std::string> plain;
    if (v3 && sealed.starts_with("003")) {
      plain = dc::gcm_open(dek_, dc::unhex(sealed.substr(3, 24)).value_or(""),
                           dc::unbase64(sealed.substr(27)).value_or(""));
    } else if (!v3) {
      plain = open_v2(aes_key_of(master_keys_[0]), sealed);
    }
    const json metadata = plain ? json::parse(*plain, nullptr, false) : json();
    if (!metadata.is_object() || !metadata["name"].is_string()) {
      return refuse("invalid_metadata", "The metadata doesn't decrypt");
    }
    const std::string name = metadata["name"].get<std::string>();
    if (text("nameHashed") != name_hash(name)) return refuse("invalid_hash", "Wrong name hash");
    if (held) {
      // Besides the metadata, a file's name comes sealed under a key derived from the file's own
      // key. A text that doesn't open compares unequal to the name and is refused too.
      const auto name_key = aes_key_of(key_bytes(held->key));
      if (open_v2(name_key, text("name")) != name) return refuse("invalid_name", "Wrong name");
      // Files keep the decrypted object, to be sealed again for listings, while folders keep the
      // sealed text.
      held->metadata = metadata;
    } else {
      folder_metadata_[item->id] = sealed;
    }
    store_.rename(item->id, name);
    return filen_ok(nullptr);
  }
  if (path == "/v3/dir/move" || path == "/v3/file/move") {
    const auto item = store_.get(text("uuid"));
    const auto to = store_.get(text("to"));
    // The route must fit the kind of item, and the target has to be a folder.
    if (!item || !to || !to->is_dir || item->is_dir != (path == "/v3/dir/move")) {
      return refuse("not_found", "No such item");
    }
    store_.move(item->id, to->id);
    return filen_ok(nullptr);
  }
  if (path == "/v3/upload/done" || path == "/v3/upload/empty") {
    const bool empty = path == "/v3/upload/empty";
    const std::string parent = text("parent");
    if (!store_.get(parent)) return refuse("folder_not_found", "No parent");
    // An empty upload is refused if any of the three members is present, and one with content if
    // all of them are missing.
    if (empty == (body.contains("chunks") || body.contains("rm") || body.contains("uploadKey"))) {
      return refuse("invalid_params", "Chunks, rm and uploadKey go with content only");
    }
    const std::string sealed = text("metadata");
    std::optional<std::string> plain;
    if (v3) {
      plain = dc::gcm_open(dek_, dc::unhex(sealed.substr(3, 24)).value_or(""),
                           dc::unbase64(sealed.size() > 27 ? sealed.substr(27) : "").value_or(""));
    } else {
      plain = open_v2(aes_key_of(master_keys_[0]), sealed);
    }
    const json metadata = plain ? json::parse(*plain, nullptr, false) : json();
    if (!metadata.is_object()) return refuse("invalid_metadata", "The metadata doesn't decrypt");
    File file;
    file.key = metadata.value("key", "");
    file.metadata = metadata;
    file.version = body.value("version", 0u);
    const std::string name = metadata.value("name", "");
    const std::string item_key = aes_key_of(key_bytes(file.key));
    // Name, size and mime each come sealed under the file's derived key and must repeat the
    // metadata, with the size as decimal text. The version has to be 3 for a version 3 account and
    // 2 otherwise.
    if (open_v2(item_key, text("name")) != name ||
        open_v2(item_key, text("size")) != std::to_string(metadata.value("size", 0u)) ||
        open_v2(item_key, text("mime")) != metadata.value("mime", "") ||
        text("nameHashed") != name_hash(name) || file.version != (v3 ? 3u : 2u)) {
      return refuse("invalid_params", "The registration doesn't match its metadata");
    }
    if (!empty) {
      // Found under the uuid the client chose for the upload. If the count differs from "chunks",
      // the call is refused and the pending chunks stay where they are.
      file.chunks = pending_chunks_[text("uuid")];
      if (file.chunks.size() != body.value("chunks", 0u)) {
        return refuse("invalid_params", "Missing chunks");
      }
    }
    // A new version takes the place of a file of that name.
    for (const FakeItem& old : store_.find(parent, name)) {
      // A folder of the same name is left alone.
      if (!old.is_dir) {
        store_.remove(old.id);
        files_.erase(old.id);
      }
    }
    // The tree gets the name with no bytes, as the sealed chunks are held in files_. The store
    // picks the id, and later calls must use that id, not the upload's uuid.
    const std::string id = store_.add_file(parent, name, "");
    files_[id] = std::move(file);
    pending_chunks_.erase(text("uuid"));
    return filen_ok(nullptr);
  }
  return FakeResponse::text(404, "no route");
}

}  // namespace quillon::test
