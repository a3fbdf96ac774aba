/*
 * Plays the server's side of an encrypted drive: it makes keys, seals names and content, and opens
 * and checks what a client sends back. Each POST to "/cs" goes through command_api, which logs it,
 * applies the proof and session checks under mutex_ and hands the command to run. An upload takes
 * three steps: "u" gives an address, upload_piece gathers the ciphertext and issues a token, and
 * put_nodes trades that token for a file. The store holds ciphertext and names, while keys_,
 * attrs_ and order_ hold the rest of a node under the same handle, so these have to be filled
 * together.
 */
#include "support/fake_mega.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <charconv>
#include <memory>
#include <stdexcept>

namespace quillon::test {

using nlohmann::json;

namespace {

// The accounts' derivations by tests/cloud/mega_kat.py.
constexpr const char* kV1PasswordKey = "ccf25f6b9b74d7bf8fc38ea1db3864a6";
// Compared as text with the login's "uh", so a padded or differently encoded form of the same
// bytes does not match.
constexpr const char* kV1UserHash = "cIzQVqAxJLY";
constexpr const char* kV2PasswordKey = "93e7de4974ebff45417e3122a4f746bf";
constexpr const char* kV2UserHash = "N_jFX3umEfkk18or6_sbUA";

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count));
  return out;
}

// Takes two digits per byte, so "cc82" gives the bytes 0xcc and 0x82; an odd last digit is
// ignored, and std::stoi throws on a pair that starts with no hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// URL-safe base64 without "=". At most 13 bits are pending at a time, so the high bits that the
// shifts push out of acc no longer matter. Leftover bits are filled with zeros on the right: the
// single byte 0xff gives 63 and then 48, "_w".
std::string b64(std::string_view bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// Accepts both base64 alphabets and stops at the first "="; any other character gives none.
// Leftover bits short of a byte are dropped, so "_w" returns to 0xff. Empty text decodes to an
// empty string, not to none, which is why callers also check the size.
std::optional<std::string> unb64(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
    if (c == '=') break;
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// One-shot encryption or decryption. ECB and CBC callers must pass a whole number of 16-byte
// blocks, because padding is off; CTR takes any length.
std::string cipher(const EVP_CIPHER* type, std::string_view key, std::string_view iv,
                   std::string_view data, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex2(ctx.get(), type, reinterpret_cast<const unsigned char*>(key.data()),
                     iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()),
                     encrypt ? 1 : 0, nullptr);
  // With padding on, encryption would append a block and decryption would try to strip one, which
  // would break the wrapped keys and the last-block MAC in file_mac.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + 16, '\0');
  int written = 0, last = 0;
  EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                   reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last);
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

std::string ecb(std::string_view key, std::string_view data, bool encrypt) {
  return cipher(EVP_aes_128_ecb(), key, {}, data, encrypt);
}
// The counter block is the 8-byte nonce followed by a 64-bit counter starting at zero. CTR only
// XORs a key stream, so this same call both encrypts and decrypts.
std::string ctr(std::string_view key, std::string_view nonce, std::string_view data) {
  return cipher(EVP_aes_128_ctr(), key, std::string(nonce) + std::string(8, '\0'), data, true);
}

// Reads 16 bytes of each argument without a length check, so both must be at least that long.
std::string xor16(std::string_view a, std::string_view b) {
  std::string out(16, '\0');
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

// Gives the AES key inside a node key. A file's 32 bytes are (key ^ (nonce + MAC)) followed by
// nonce + MAC, so XORing the halves restores the key; a folder's 16 bytes are the key itself.
std::string folded(std::string_view key) {
  return key.size() == 32 ? xor16(key.substr(0, 16), key.substr(16))
                          : std::string(key.substr(0, 16));
}

// The condensed MAC: each chunk's CBC-MAC from the nonce twice (one CBC encryption of the
// zero-filled chunk, its last block), folded into the file MAC block by block.
std::string file_mac(std::string_view key, std::string_view nonce, std::string_view plain) {
  std::string mac(16, '\0');
  std::size_t at = 0;
  int chunks = 0;
  for (std::size_t n = 1; at < plain.size(); ++n) {
    // Chunks grow by 128 KiB up to 1 MiB and then stay there. A file of 300000 bytes has a first
    // chunk of 131072 and a second of 168928, the rest, although 262144 would be allowed.
    const std::size_t length =
        std::min<std::size_t>(std::min<std::size_t>(n, 8) * 131072, plain.size() - at);
    std::string chunk(plain.substr(at, length));
    chunk.resize((chunk.size() + 15) / 16 * 16, '\0');
    const std::string iv = std::string(nonce) + std::string(nonce);
    const std::string sealed = cipher(EVP_aes_128_cbc(), key, iv, chunk, true);
    // Each chunk's MAC is mixed in and encrypted before the next, so the order of the chunks
    // counts as well as their content.
    mac = ecb(key, xor16(mac, sealed.substr(sealed.size() - 16)), true);
    at += length;
    ++chunks;
  }
  // Empty content has no chunk to encrypt, so the zero block is encrypted once to make its MAC
  // still depend on the key.
  if (chunks == 0) mac = ecb(key, mac, true);
  // Halves the MAC to 8 bytes: bytes 0-3 are XORed with 4-7, and 8-11 with 12-15.
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(mac[i] ^ mac[i + 4]);
    out[i + 4] = static_cast<char>(mac[i + 8] ^ mac[i + 12]);
  }
  return out;
}

// A number as two big-endian bytes of bit length, then its magnitude: 5 becomes 00 03 05, and a
// 1024-bit prime takes 130 bytes.
std::string mpi(const BIGNUM* n) {
  const int bits = BN_num_bits(n);
  std::string out(2 + static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  out[0] = static_cast<char>(bits >> 8);
  out[1] = static_cast<char>(bits & 0xff);
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data() + 2));
  return out;
}

// One RSA key for the process, as MEGA keeps an account's: p, q, d and u = q^-1 mod p.
struct AccountKey {
  // These start null so that EVP_PKEY_get_bn_param allocates each number. The copies belong to
  // this struct and outlive the EVP_PKEY they come from.
  BIGNUM* p = nullptr;
  BIGNUM* q = nullptr;
  BIGNUM* d = nullptr;
  BIGNUM* u = nullptr;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
};
// Built on the first call and shared by every FakeMega in the process, since generating an RSA key
// is slow. If the generation throws, the static stays unset and the next call tries again.
const AccountKey& account_key() {
  static const AccountKey key = [] {
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    if (pkey == nullptr) throw std::runtime_error("no RSA key");
    AccountKey k;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, &k.p);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, &k.q);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &k.d);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &k.u);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &k.n);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &k.e);
    EVP_PKEY_free(pkey);
    return k;
  }();
  return key;
}

// The low six bits of easiness give an odd factor and the rest a shift in steps of seven. For 180
// that is (52 * 2 + 1) << (2 * 7 + 3) = 105 << 17 = 13762560. A higher limit is easier to meet;
// values from 0 to 255 fit in 32 bits.
std::uint32_t threshold(int easiness) {
  return static_cast<std::uint32_t>((easiness % 64) * 2 + 1) << ((easiness / 64) * 7 + 3);
}

// Hashes the 4-byte counter followed by 262144 copies of the 48-byte token, 12 MiB in all, and
// reads the first four digest bytes as a big-endian number that must not exceed the threshold.
bool proof_holds(std::string_view token, std::string_view answer, int easiness) {
  const auto counter = unb64(answer);
  auto block = unb64(token);
  if (!counter || counter->size() != 4 || !block) return false;
  // A shorter token is filled with zeros and a longer one cut, so each copy has exactly 48 bytes.
  block->resize(48, '\0');
  std::string run;
  for (int i = 0; i < 4096; ++i) run += *block;
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  EVP_DigestUpdate(sha, counter->data(), 4);
  // 64 updates of 4096 copies each; feeding the hash in batches leaves the digest unchanged and
  // saves many small calls.
  for (int i = 0; i < 262144 / 4096; ++i) EVP_DigestUpdate(sha, run.data(), run.size());
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha, digest, &length);
  EVP_MD_CTX_free(sha);
  const std::uint32_t value = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                              (std::uint32_t{digest[2]} << 8) | digest[3];
  return value <= threshold(easiness);
}

// Splits at "&" before comparing, so "id" in "sid=5&id=7" finds 7 and not 5. The first match wins,
// nothing is percent-decoded, and a missing key gives the same empty string as an empty value;
// mega_has_query tells the two apart.
std::string mega_query_value(std::string_view query, std::string_view key) {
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

bool mega_has_query(std::string_view query, std::string_view key) {
  return query.starts_with(std::string(key) + "=") ||
         query.find("&" + std::string(key) + "=") != std::string_view::npos;
}

// A missing member and one that is not a string both read as empty, so the checks on commands can
// compare directly without an exception.
std::string text_of(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Prepares everything a login hands out: password key, master key, private key and session
// challenge. Any version but 1 uses the second set of constants, while run sends the salt for
// version 2 only.
FakeMega::FakeMega(int version, FakeHttpService::Config service)
    : version_(version), service_(std::move(service)) {
  if (version == 1) {
    password_key_ = unhex(kV1PasswordKey);
    user_hash_ = kV1UserHash;
  } else {
    for (int i = 0; i < 32; ++i) salt_.push_back(static_cast<char>(i));
    password_key_ = unhex(kV2PasswordKey);
    user_hash_ = kV2UserHash;
  }
  master_key_ = random_bytes(16);
  const AccountKey& key = account_key();
  private_key_ = mpi(key.p) + mpi(key.q) + mpi(key.d) + mpi(key.u);
  // ECB needs whole blocks, so 648 bytes, for example, are filled up to 656.
  private_key_.resize((private_key_.size() + 15) / 16 * 16, '\0');
  // A session value below n whose first 43 bytes are the session id.
  std::string value = random_bytes(255);
  // Keeps the top byte between 0x40 and 0x7f. A leading zero byte would vanish in the BIGNUM and
  // shift the 43 bytes that the client takes as the session id. With 255 bytes the value is also
  // below the 256-byte modulus, so decryption restores it exactly.
  value[0] = static_cast<char>(0x40 | (value[0] & 0x3f));
  session_id_ = b64(value.substr(0, 43));
  BIGNUM* m = BN_bin2bn(reinterpret_cast<const unsigned char*>(value.data()), 255, nullptr);
  BIGNUM* c = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  // Plain RSA with no padding scheme, so the client gets the value back by raising it to d.
  BN_mod_exp(c, m, key.e, key.n, ctx);
  challenge_ = mpi(c);
  BN_free(m);
  BN_free(c);
  BN_CTX_free(ctx);

  // The Rubbish Bin is a folder of the store kept out of the Cloud Drive's listing.
  rubbish_id_ = store_.add_folder(store_.root(), "Rubbish Bin");
  // The handlers capture this, so the object must stay at one address while it serves. service_ is
  // the last member and is therefore destroyed first, before the state its handlers use.
  service_.route("POST", "/cs", [this](const RecordedRequest& r) { return command_api(r); });
  service_.route_prefix("POST", "/ul/",
                        [this](const RecordedRequest& r) { return upload_piece(r); });
  service_.route_prefix("GET", "/dl/", [this](const RecordedRequest& r) { return download(r); });
}

// ECB without an IV, so the key must be whole blocks: 16 bytes come out as 22 characters, 32 bytes
// as 43.
std::string FakeMega::wrap(std::string_view key, std::string_view wrapping) const {
  return b64(ecb(wrapping.empty() ? std::string_view(master_key_) : wrapping, key, true));
}

// The "MEGA" prefix shows a reader that it used the right key. The JSON is zero-filled to whole
// blocks: {"n":"a"} has 9 characters, 13 with the prefix, and is sealed as 16 bytes. Folding the
// key lets files and folders share this path.
std::string FakeMega::seal_attributes(std::string_view key, const json& attributes) const {
  std::string plain = "MEGA" + attributes.dump();
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  return b64(cipher(EVP_aes_128_cbc(), folded(key), std::string(16, '\0'), plain, true));
}

// The key and attributes must be recorded with the item, since node_element looks both up with
// at(), which throws when they are missing.
std::string FakeMega::add_folder(const std::string& parent, const std::string& name) {
  std::lock_guard lock(mutex_);
  const std::string id = store_.add_folder(parent, name);
  keys_[id] = random_bytes(16);
  attrs_[id] = json{{"n", name}};
  order_.push_back(id);
  return id;
}

std::string FakeMega::add_file(const std::string& parent, const std::string& name,
                               const std::string& content) {
  std::lock_guard lock(mutex_);
  const std::string key = random_bytes(16);
  const std::string nonce = random_bytes(8);
  // The MAC is taken over the plain content, while the store gets the ciphertext.
  const std::string mac = file_mac(key, nonce, content);
  const std::string id = store_.add_file(parent, name, ctr(key, nonce, content));
  // The layout that folded and content undo: bytes 0-15 are the masked AES key, 16-23 the nonce,
  // 24-31 the MAC.
  std::string packed = xor16(key, nonce + mac) + nonce + mac;
  keys_[id] = std::move(packed);
  // A rename replaces the whole attribute object, so "c" survives only if the client sends it
  // back.
  attrs_[id] = json{{"n", name}, {"c", "kept-attribute"}};
  order_.push_back(id);
  return id;
}

// Affects only the node elements; the stored bytes and the size that "g" reports stay as they are.
void FakeMega::set_node_size(const std::string& id, json size) {
  std::lock_guard lock(mutex_);
  node_sizes_[id] = std::move(size);
}

void FakeMega::add_raw_node(json node) {
  std::lock_guard lock(mutex_);
  raw_nodes_.push_back(std::move(node));
}

void FakeMega::add_share(json share) {
  std::lock_guard lock(mutex_);
  shares_.push_back(std::move(share));
}

// Takes no lock, because tree and put_nodes call it with mutex_ already held and a std::mutex
// cannot be locked twice by one thread. An unknown id gives a null value. The root and the Rubbish
// Bin go out without key, name or parent, as they have no entry in keys_ or attrs_.
json FakeMega::node_element(const std::string& id) const {
  const auto item = store_.get(id);
  if (!item) return json();
  if (id == store_.root()) return json{{"h", id}, {"t", 2}, {"ts", 1700000000}};
  if (id == rubbish_id_) {
    return json{{"h", id}, {"t", 4}, {"ts", 1700000000}};
  }
  const std::string& key = keys_.at(id);
  json node = {{"h", id},
               {"p", item->parent},
               {"u", kUserHandle},
               {"t", item->is_dir ? 1 : 0},
               {"a", seal_attributes(key, attrs_.at(id))},
               {"k", fmt::format("{}:{}", kUserHandle, wrap(key))},
               {"ts", 1700000000}};
  // CTR keeps the length, so the ciphertext's size is also the content's.
  if (!item->is_dir) node["s"] = item->bytes.size();
  if (const auto size = node_sizes_.find(id); size != node_sizes_.end()) {
    if (size->second.is_null()) {
      node.erase("s");
    } else {
      node["s"] = size->second;
    }
  }
  return node;
}

json FakeMega::tree() const {
  json nodes = json::array();
  nodes.push_back(node_element(store_.root()));
  nodes.push_back(node_element(rubbish_id_));
  nodes.push_back(json{{"h", "inbox"}, {"t", 3}});
  for (const std::string& id : order_) {
    // Removal leaves the handle in order_, so items gone from the store are skipped here.
    if (store_.get(id)) nodes.push_back(node_element(id));
  }
  for (const json& raw : raw_nodes_) nodes.push_back(raw);
  return json{{"f", nodes}, {"ok", shares_}, {"s", json::array()}};
}

std::optional<std::string> FakeMega::content(const std::string& handle) const {
  std::lock_guard lock(mutex_);
  const auto item = store_.get(handle);
  const auto key = keys_.find(handle);
  // Folders have 16-byte keys, so they give none here, as do the root and the Rubbish Bin, which
  // have no key.
  if (!item || key == keys_.end() || key->second.size() != 32) return std::nullopt;
  const std::string aes = folded(key->second);
  const std::string nonce = key->second.substr(16, 8);
  const std::string plain = ctr(aes, nonce, item->bytes);
  // The MAC recomputed from the decrypted bytes must equal the last 8 bytes of the node key.
  if (file_mac(aes, nonce, plain) != key->second.substr(24, 8)) return std::nullopt;
  return plain;
}

// An unknown handle reads as an empty string, the same as an empty file.
std::string FakeMega::ciphertext(const std::string& handle) const {
  const auto item = store_.get(handle);
  return item ? item->bytes : std::string();
}

// The node key keeps its old MAC, so content gives none once the new bytes decrypt to something
// else.
void FakeMega::set_ciphertext(const std::string& handle, std::string bytes) {
  store_.write(handle, std::move(bytes));
}

// Reads what was recorded when the node was made or last renamed. Removing an item does not erase
// its entry, so its attributes can still be read afterwards.
std::optional<json> FakeMega::attributes(const std::string& handle) const {
  std::lock_guard lock(mutex_);
  const auto it = attrs_.find(handle);
  if (it == attrs_.end()) return std::nullopt;
  return it->second;
}

void FakeMega::discard_uploads() {
  std::lock_guard lock(mutex_);
  discard_uploads_ = true;
}

void FakeMega::set_two_factor(std::optional<std::string> code) {
  std::lock_guard lock(mutex_);
  two_factor_ = std::move(code);
}

// A new demand replaces the one before, and a count of zero ends it. The random token is 48 bytes,
// 64 characters once encoded.
void FakeMega::demand_proof_of_work(int easiness, int count, std::string token) {
  std::lock_guard lock(mutex_);
  proof_easiness_ = easiness;
  proofs_wanted_ = count;
  proof_token_ = token.empty() ? b64(random_bytes(48)) : std::move(token);
}

// The function runs inside login with mutex_ held, so it must not call methods that lock it, such
// as calls or content.
void FakeMega::set_login_edit(std::function<void(json&)> edit) {
  std::lock_guard lock(mutex_);
  login_edit_ = std::move(edit);
}

std::string FakeMega::altered_private_key() const {
  // ECB blocks are independent, so changing one garbles just its own 16 bytes: the length prefixes
  // and the other numbers still decrypt as before.
  std::string sealed = ecb(master_key_, private_key_, true);
  // Block 10 lies inside q (p takes bytes 0-129).
  const std::string other = random_bytes(16);
  sealed.replace(160, 16, other);
  return b64(sealed);
}

std::vector<FakeMega::Call> FakeMega::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeMega::command_names() const {
  std::vector<std::string> out;
  // Locking is left to calls, which returns a copy; taking mutex_ here as well would deadlock. A
  // request without a usable command appears as "?", and a command without a name as an empty
  // string.
  for (const Call& call : calls()) {
    out.push_back(call.command.is_object() ? text_of(call.command, "a") : "?");
  }
  return out;
}

// The last sequence number is kept, so numbers must go on growing across a clear.
void FakeMega::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool FakeMega::sequence_ok() const {
  std::lock_guard lock(mutex_);
  return sequence_ok_;
}

int FakeMega::proofs_checked() const {
  std::lock_guard lock(mutex_);
  return proofs_checked_;
}

// Holds mutex_ for the whole command; run, login, tree and put_nodes rely on that and do not lock.
FakeResponse FakeMega::command_api(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  Call call;
  const std::string id = mega_query_value(request.query, "id");
  // A missing or unreadable id stays 0, which then fails the sequence check below.
  std::from_chars(id.data(), id.data() + id.size(), call.id);
  if (mega_has_query(request.query, "sid")) call.sid = mega_query_value(request.query, "sid");
  call.hashcash = request.header("X-Hashcash");
  // Parsing without exceptions gives a discarded value for bad JSON. Only an array of exactly one
  // command is taken; anything else leaves call.command null and is answered -2.
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_array() && body.size() == 1) call.command = body[0];
  // Logged before any check, so requests answered 402 or -15 show up in calls too.
  calls_.push_back(call);
  // A number sent twice also counts as a break, and the flag is never set back to true.
  if (call.id <= last_id_) sequence_ok_ = false;
  last_id_ = call.id;
  if (request.header("Content-Type") != "application/json" || !call.command.is_object()) {
    return FakeResponse::json("-2");
  }
  // The proof is demanded before the session is looked at, so even "us0" can be held up. A good
  // proof lowers the count and its command runs in the same request; a bad or missing one leaves
  // the count unchanged.
  if (proofs_wanted_ > 0) {
    const std::string given = call.hashcash.value_or("");
    const std::string prefix = "1:" + proof_token_ + ":";
    if (given.starts_with(prefix) &&
        proof_holds(proof_token_, given.substr(prefix.size()), proof_easiness_)) {
      --proofs_wanted_;
      ++proofs_checked_;
    } else {
      return FakeResponse::text(402, "", "text/plain")
          .with_header("X-Hashcash",
                       fmt::format("1:{}:1700000000:{}", proof_easiness_, proof_token_));
    }
  }
  const std::string name = text_of(call.command, "a");
  // The pre-login and login are exempt, as the client has no session id yet. A request without
  // "sid" fails the comparison as well.
  if (name != "us0" && name != "us" && (!logged_in_ || call.sid != session_id_)) {
    return FakeResponse::json("[-15]");
  }
  return FakeResponse::json(json::array({run(call.command)}).dump());
}

// Returns the command's single result, with a negative number for an error; command_api wraps it
// in an array.
json FakeMega::run(const json& command) {
  const std::string name = text_of(command, "a");
  if (name == "us0") {
    if (text_of(command, "user") != kEmail) return -9;
    json reply = {{"v", version_}};
    if (version_ == 2) reply["s"] = b64(salt_);
    return reply;
  }
  if (name == "us") return login(command);
  if (name == "f") return tree();
  if (name == "p") return put_nodes(command);
  if (name == "u") {
    const auto size = command.find("s");
    // The JSON parser stores non-negative integers as unsigned, so a negative or fractional size
    // is refused here.
    if (size == command.end() || !size->is_number_unsigned()) return -2;
    // The URL-safe alphabet has no "/", so the id stays one path segment for upload_piece to split
    // off.
    const std::string upload = b64(random_bytes(9));
    uploads_[upload] = Upload{size->get<std::uint64_t>(), 0, {}, {}};
    return json{{"p", service_.url("/ul/" + upload)}};
  }
  if (name == "g") {
    const std::string handle = text_of(command, "n");
    const auto item = store_.get(handle);
    if (!item || item->is_dir) return -9;
    return json{{"s", item->bytes.size()},
                {"g", service_.url("/dl/" + handle)},
                {"at", seal_attributes(keys_.at(handle), attrs_.at(handle))}};
  }
  // The remaining commands all work on an existing node, so an unknown handle gives -9 before the
  // name is even compared.
  const std::string handle = text_of(command, "n");
  if (!store_.get(handle)) return -9;
  if (name == "m") {
    const std::string target = text_of(command, "t");
    return store_.move(handle, target) ? json(0) : json(-9);
  }
  if (name == "d") {
    return store_.remove(handle) ? json(0) : json(-9);
  }
  if (name == "a") {
    const auto key = unb64(text_of(command, "key"));
    // The client must send the node's own key wrapped under the master key; a rename under any
    // other key is refused.
    if (!key || key->size() % 16 != 0 || ecb(master_key_, *key, false) != keys_.at(handle)) {
      return -11;
    }
    auto sealed = unb64(text_of(command, "attr"));
    if (!sealed || sealed->empty() || sealed->size() % 16 != 0) return -2;
    const std::string plain =
        cipher(EVP_aes_128_cbc(), folded(keys_.at(handle)), std::string(16, '\0'), *sealed, false);
    if (!plain.starts_with("MEGA")) return -14;
    // Cuts the zero fill after the last brace. In MEGA{"n":"a"} the brace is at 12, so 12 - 3 = 9
    // characters are taken from position 4.
    json attributes = json::parse(plain.substr(4, plain.rfind('}') - 3), nullptr, false);
    if (!attributes.is_object() || !attributes.contains("n")) return -14;
    // The name lives both in the store and in attrs_, so a rename has to change both.
    store_.rename(handle, attributes["n"].get<std::string>());
    attrs_[handle] = std::move(attributes);
    return 0;
  }
  return -2;
}

// The password hash is checked before the two-factor code, so -26 is sent only when the hash was
// right.
json FakeMega::login(const json& command) {
  if (text_of(command, "user") != kEmail) return -9;
  if (version_ == 2 && unb64(text_of(command, "sek")).value_or("").size() != 16) return -2;
  if (text_of(command, "uh") != user_hash_) return -9;
  if (two_factor_) {
    const auto mfa = command.find("mfa");
    if (mfa == command.end() || !mfa->is_string() || mfa->get<std::string>() != *two_factor_) {
      return -26;
    }
  }
  // Each part opens the next: the password key opens the master key, that opens the private key,
  // and that decrypts the challenge holding the session id.
  json reply = {{"k", b64(ecb(password_key_, master_key_, true))},
                {"privk", b64(ecb(master_key_, private_key_, true))},
                {"csid", b64(challenge_)},
                {"u", kUserHandle}};
  if (login_edit_) login_edit_(reply);
  logged_in_ = true;
  return reply;
}

// Nodes are made one after another, so an error part way through the list leaves the earlier ones
// in place.
json FakeMega::put_nodes(const json& command) {
  const std::string parent = text_of(command, "t");
  const auto folder = store_.get(parent);
  const auto list = command.find("n");
  if (!folder || !folder->is_dir || list == command.end() || !list->is_array()) return -2;
  json made = json::array();
  for (const json& node : *list) {
    if (!node.is_object()) return -2;
    const auto wrapped = unb64(text_of(node, "k"));
    const auto type = node.find("t");
    if (!wrapped || type == node.end() || !type->is_number_integer()) return -2;
    const bool is_folder = type->get<int>() == 1;
    // Type 1 is a folder with a 16-byte key; every other type is handled as a file and needs 32
    // bytes.
    if (wrapped->size() != (is_folder ? 16u : 32u)) return -2;
    const std::string key = ecb(master_key_, *wrapped, false);
    auto sealed = unb64(text_of(node, "a"));
    if (!sealed || sealed->empty() || sealed->size() % 16 != 0) return -2;
    const std::string plain =
        cipher(EVP_aes_128_cbc(), folded(key), std::string(16, '\0'), *sealed, false);
    if (!plain.starts_with("MEGA") || plain.rfind('}') == std::string::npos) return -14;
    json attributes = json::parse(plain.substr(4, plain.rfind('}') - 3), nullptr, false);
    if (!attributes.is_object() || !attributes.contains("n")) return -14;
    const std::string name = attributes["n"].get<std::string>();
    std::string id;
    if (is_folder) {
      if (text_of(node, "h") != "xxxxxxxx") return -2;
      // Goes to the store directly, as the public add_folder and add_file would lock mutex_ again
      // and make up a key of their own.
      id = store_.add_folder(parent, name);
    } else {
      const auto done = finished_.find(text_of(node, "h"));
      if (done == finished_.end()) return -9;
      // The MAC in the key must be that of the content the client posted.
      const std::string aes = folded(key);
      const std::string nonce = key.substr(16, 8);
      // Discarded uploads hold no bytes, so their MAC cannot be compared with the one in the key.
      if (!discard_uploads_ &&
          file_mac(aes, nonce, ctr(aes, nonce, done->second)) != key.substr(24, 8)) {
        return -14;
      }
      id = store_.add_file(parent, name, done->second);
      // A token makes one file only. The checks above return before this point, so a refused node
      // leaves its token usable.
      finished_.erase(done);
    }
    keys_[id] = key;
    attrs_[id] = std::move(attributes);
    order_.push_back(id);
    // node_element needs the entries in keys_ and attrs_, so they are stored first.
    made.push_back(node_element(id));
  }
  return json{{"f", made}};
}

FakeResponse FakeMega::upload_piece(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // "/ul/{upload}/{offset}"
  const std::string rest = request.path.substr(4);
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return FakeResponse::text(400, "-2");
  const auto upload = uploads_.find(rest.substr(0, slash));
  if (upload == uploads_.end()) return FakeResponse::text(200, "-9");
  std::uint64_t offset = 0;
  const std::string at = rest.substr(slash + 1);
  std::from_chars(at.data(), at.data() + at.size(), offset);
  Upload& held = upload->second;
  // Pieces must join up: one that starts beyond the bytes received so far would leave a gap.
  if (offset > held.received) return FakeResponse::text(200, "-2");
  // A piece sent again replaces what came before at its offset.
  held.received = offset + request.body.size();
  if (!discard_uploads_) {
    // Bytes after the offset are dropped too: with 300 received, a piece of 50 at offset 100
    // leaves 150.
    held.bytes.resize(offset);
    held.bytes += request.body;
  }
  if (held.received > held.size) return FakeResponse::text(200, "-2");
  // An empty body means that more is expected; the piece that completes the declared size gets the
  // token. An upload of size 0 completes with one empty piece at offset 0.
  if (held.received < held.size) return FakeResponse::text(200, "");
  // Made once per upload, so sending the last piece again returns the same token and refreshes the
  // bytes held under it.
  if (held.token.empty()) held.token = b64(random_bytes(27));
  finished_[held.token] = held.bytes;
  return FakeResponse::text(200, held.token);
}

// Serves the stored ciphertext undecrypted and asks for no session id; the handle in the path is
// enough.
FakeResponse FakeMega::download(const RecordedRequest& request) {
  auto item = store_.get(request.path.substr(4));
  if (!item || item->is_dir) return FakeResponse::text(404, "");
  return FakeResponse::text(200, std::move(item->bytes), "application/octet-stream");
}

}  // namespace quillon::test
