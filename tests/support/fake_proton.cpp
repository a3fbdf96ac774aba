/*
 * Plays an encrypted drive account in memory with working SRP sign-in and OpenPGP keys, so that a
 * client's encryption and signatures are put to the test. The constructor builds the chain from
 * password through user, address and share keys to the root folder. Requests enter State::handle,
 * which holds one mutex and passes them to auth, drive or storage. An upload runs from a draft
 * through its verification code, block addresses and stored blocks to commit, which waits for
 * checks done on a thread pool. Links and the item store use the same ids and must change
 * together.
 */
#include "support/fake_proton.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "core/base64.hpp"
#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/node_key.hpp"
#include "engine/cloud/protondrive/crypto/openpgp.hpp"
#include "engine/cloud/protondrive/links.hpp"
#include "engine/cloud/protondrive/srp/proof.hpp"
#include "engine/crypto/digest.hpp"
#include "engine/crypto/srp.hpp"
#include "support/gpg_home.hpp"

namespace quillon::test {

namespace pd = engine::cloud::protondrive;
namespace crypto = engine::crypto;
using nlohmann::json;
using pd::Bytes;
using pd::KeyRef;

namespace {

// handle compares this whole string with the client's header, so a client that announces another
// version gets 400 on every request.
constexpr char kAppVersion[] = "external-drive-quillon@0.2.0-stable";
constexpr char kVolume[] = "volume-1";
constexpr char kAddressId[] = "address-1";
// 4,194,304 bytes. Content of 10,000,000 bytes is sealed as two full blocks and one of 1,611,392.
constexpr std::size_t kBlock = 4u << 20;

// Gives two characters for each byte, so random_hex(16) is 32 characters long.
std::string random_hex(std::size_t bytes) {
  Bytes out(bytes);
  if (!crypto::random_bytes(out)) throw std::runtime_error("no random bytes");
  return crypto::hex_lower(out);
}

std::string b64(std::string_view bytes) { return core::base64_encode(bytes); }
std::string b64(const Bytes& bytes) { return core::base64_encode(bytes); }
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

template <class T>
T must(std::expected<T, std::string> value, const char* what) {
  // For steps of the fake's own that have to work; a failure becomes an exception instead of a
  // refusal to the client. Inside a block check the exception is kept by the task and thrown again
  // when commit asks for the result.
  if (!value) throw std::runtime_error(std::string(what) + ": " + value.error());
  return std::move(*value);
}

FakeResponse refusal(std::uint16_t status, int code, std::string error, json details = {}) {
  // The default details are a null value, which leaves the "Details" member out of the reply
  // altogether.
  json body = {{"Code", code}, {"Error", std::move(error)}};
  if (!details.is_null()) body["Details"] = std::move(details);
  return FakeResponse::json(body.dump(), status);
}

FakeResponse ok(json body = json::object()) {
  // A body that brings its own code keeps it, as the replies for several links at once do with
  // 1001.
  if (!body.contains("Code")) body["Code"] = 1000;
  return FakeResponse::json(body.dump());
}

// What checking an uploaded block found: why it is refused, else its digest and (when the
// block was opened) its plaintext.
struct BlockCheck {
  // Empty means the block passed. commit sends a filled one to the client as the reason for its
  // refusal.
  std::string refusal;
  crypto::Digest256 digest{};
  std::string plain;
};

// A block's encrypted bytes: the whole of what holds them, shared with the check that runs
// beside the requests so that a block is stored once, and where in it they stand. An uploaded
// block keeps the request body it came in, form and all, rather than a copy of its middle.
struct BlockBytes {
  std::shared_ptr<const std::string> holder = std::make_shared<const std::string>();
  std::size_t at = 0;
  std::size_t size = 0;

  // size is declared after holder and so reads the length of the string already moved into it. A
  // default BlockBytes has size 0, which commit takes as "not uploaded yet".
  explicit BlockBytes(std::string whole = {})
      : holder(std::make_shared<const std::string>(std::move(whole))), size(holder->size()) {}
  BlockBytes(std::string whole, std::size_t from, std::size_t length)
      : holder(std::make_shared<const std::string>(std::move(whole))), at(from), size(length) {}
  // The view lasts only as long as some BlockBytes still shares the holder; a copy of the struct
  // keeps it alive without copying the content.
  std::string_view view() const { return std::string_view(*holder).substr(at, size); }
};

// An uploaded block is filled in stages: the address request sets index, signature, verifier and
// token, storage adds the bytes and the check, and commit sets the hash. A block made by
// seal_revision has no verifier and no check.
struct Block {
  std::uint64_t index = 0;
  BlockBytes bytes;
  std::string hash;
  std::string enc_signature;
  std::string token;
  std::string verifier;
  // The check of an uploaded block, started as it arrives and awaited by the commit.
  std::shared_future<std::shared_ptr<BlockCheck>> check;
};

// An uploaded block's verifier token, the revision's code with the block's first bytes folded
// in, and its digest for the manifest; when `open` is set, the block opened with the file's
// session key and its encrypted signature opened with the file's key and checked by the address
// key over the plaintext.
std::shared_ptr<BlockCheck> check_block(std::string_view encrypted, const pd::SessionKey& session,
                                        const KeyRef& file_key, const KeyRef& address_key,
                                        const std::string& enc_signature,
                                        const std::string& verifier, std::string code, bool open) {
  auto out = std::make_shared<BlockCheck>();
  // The digest is taken over the encrypted bytes and before any refusal, since the manifest is
  // built from digests of what is stored, not of the plaintext.
  out->digest = crypto::sha256(crypto::bytes_of(encrypted));
  // Folds by exclusive or, byte by byte: code bytes 10 20 (hex) over a block starting 01 02 give
  // 11 22. If the block is shorter than the code, the rest of the code stays as it was.
  for (std::size_t i = 0; i < code.size() && i < encrypted.size(); ++i) {
    code[i] = static_cast<char>(code[i] ^ encrypted[i]);
  }
  if (verifier != b64(code)) {
    out->refusal = "a block's verifier token";
    return out;
  }
  // With opening switched off, the verifier token has still been checked, but plain stays empty
  // and neither the encryption nor the signature is tested.
  if (!open) return out;
  auto opened = pd::proton_decrypt_block(session, crypto::bytes_of(encrypted));
  if (!opened) {
    out->refusal = "a block doesn't open: " + opened.error();
    return out;
  }
  // The message that wraps the signature needs no signature of its own. What it opens to is the
  // detached signature, which is verified below over the block's plaintext.
  auto signature =
      pd::proton_decrypt_message({file_key}, enc_signature, pd::SignatureCheck::none());
  // A key store of the check's own, so that blocks checked side by side don't queue for the
  // fake's one store. A version 6 key checks its signatures without one.
  auto signer = must(pd::read_unlocked_key(address_key->packets), "address key");
  if (signer->primary.version != 6) {
    auto ring = must(pd::Keyring::create(), "keyring");
    if (auto added = ring->add(*signer); !added) throw std::runtime_error(added.error());
    signer->keyring = ring;
  }
  if (!signature || !pd::proton_verify_detached({signer}, *opened, *signature)) {
    out->refusal = "a block's signature doesn't verify";
    return out;
  }
  // Set only after the signature has verified, so a refused block never hands plaintext to commit.
  out->plain.assign(opened->begin(), opened->end());
  return out;
}

// Starts as a draft with no blocks. commit or seal_revision makes it active and fills in the
// manifest signature and attributes.
struct Revision {
  std::string id;
  int state = 0;  // 0 draft, 1 active
  std::string client_uid;
  std::string verification_code;
  std::map<std::uint64_t, Block> blocks;
  std::string manifest_signature;
  std::string xattr;
  std::string plain;
  bool plain_known = true;  // false for uploaded content whose blocks were not opened
};

// Holds each node twice over: the encrypted texts that are sent back to clients, and the opened
// values (name, key, hash key, session) that the fake works with. A change to one side needs the
// matching change to the other, or the fake would contradict its own replies.
struct Link {
  std::string id;
  std::string parent;
  int type = 1;   // 1 folder, 2 file
  int state = 1;  // 0 draft, 1 active, 2 trashed
  std::string name;
  std::string name_hash;
  std::string name_message;
  std::string name_email;
  std::string signature_email;
  std::string node_key;
  std::string node_passphrase;
  std::string node_passphrase_signature;
  std::int64_t modify_time = 1700000000;
  KeyRef key;
  // Set for folders only. Making or checking a name under a parent dereferences it, so the parent
  // must be a folder.
  std::optional<engine::SecretBytes> hash_key;
  std::string node_hash_key;
  // Files.
  std::string content_key_packet;
  std::string content_key_signature;
  pd::SessionKey session;
  std::vector<Revision> revisions;
  // Empty until the first commit, which is how a new file's draft differs from an active file with
  // a draft revision beside it.
  std::string active_revision;
  std::string draft_client_uid;
};

}  // namespace

struct FakeProton::State {
  // settings is declared before service because the service's configuration is read from it, after
  // given has been moved away.
  explicit State(Settings given)
      : settings(std::move(given)),
        service(FakeHttpService::Config{.log_body_up_to = settings.log_body_up_to}) {}
  Settings settings;
  FakeHttpService service;
  FakeItemStore store;
  mutable std::mutex mutex;
  std::shared_ptr<pd::Keyring> ring = must(pd::Keyring::create(), "keyring");

  // The account.
  std::string srp_salt;  // 10 bytes
  std::string key_salt;  // 16 bytes
  Bytes verifier;        // v, little-endian
  std::optional<crypto::Srp> srp;
  crypto::SrpKeys server_keys;
  // Set by each "info" call and cleared by a successful sign-in; a sign-in must name the current
  // one.
  std::string srp_session;
  std::string user_key_armored;
  KeyRef user_key;
  std::string address_key_armored, address_token, address_token_signature;
  KeyRef address_key;
  KeyRef stranger_key;  // signs for an address the account lacks
  std::string share_key_armored, share_passphrase_message, share_passphrase_signature;
  KeyRef share_key;

  // The session.
  std::string uid, access, refresh;
  bool second_factor_pending = false;
  bool revoked = false;
  bool refuse_all = false;
  std::size_t renewals = 0;

  // A map keeps references to its entries valid while others are inserted, which make_link relies
  // on when it hands back a reference to the stored link.
  std::map<std::string, Link> links;
  // Listings, their paging and active_child walk this list, so each id in it must be in links.
  // Whoever inserts into links appends here, and whoever erases there erases here.
  std::vector<std::string> order;  // link ids in the order they were made
  // Filled when addresses are handed out, while block_tokens is filled once a revision is
  // complete. An uploaded block therefore can't be downloaded before its commit.
  std::map<std::string, std::pair<std::string, std::string>> upload_tokens;  // token: link, rev
  // token: the file, revision and index of a stored block (its bytes are kept once, there)
  std::map<std::string, std::tuple<std::string, std::string, std::uint64_t>> block_tokens;
  bool repeat_anchor = false;
  bool spoil_proof = false;
  bool spoil_upload = false;
  std::vector<std::string> refusals;
  std::uint64_t next_revision = 1;

  // Keeps the text for refusals(), so a test can tell why a client was turned down and not only
  // that it was.
  FakeResponse refuse(std::uint16_t status, int code, std::string error, json details = {}) {
    refusals.push_back(error);
    return refusal(status, code, std::move(error), std::move(details));
  }

  std::string email() const { return FakeProton::kEmail; }

  // --- Keys and links made here ---
  std::pair<std::string, KeyRef> new_key(const std::string& passphrase) {
    // The armored text is what clients are given; the key beside it is the unlocked one that the
    // fake uses itself.
    auto made = must(pd::proton_generate_node_key(ring, crypto::bytes_of(passphrase)), "key");
    return {made.armored, made.key};
  }

  // A link under `parent` named `name_bytes`, its name signed by `signer` (the address key).
  Link& make_link(const std::string& id, const std::string& parent, int type,
                  const std::string& name_bytes, const KeyRef& signer, const std::string& email) {
    Link link;
    link.id = id;
    link.parent = parent;
    link.type = type;
    link.name = name_bytes;
    link.signature_email = this->email();
    link.name_email = email;
    // Only the root has no parent. Its passphrase is locked with the share key, and it gets
    // neither a name message nor a name hash.
    const Link* up = parent.empty() ? nullptr : &links.at(parent);
    const KeyRef& parent_key = up ? up->key : share_key;
    const std::string passphrase = *pd::proton_random_key_text();
    auto [armored, key] = new_key(passphrase);
    link.node_key = armored;
    link.key = key;
    // The passphrase is encrypted to the parent's key and separately signed by the address key. A
    // client therefore opens nodes from the top down, each key leading to the next passphrase.
    link.node_passphrase =
        must(pd::proton_encrypt_message(*parent_key, crypto::bytes_of(passphrase), nullptr), "np");
    link.node_passphrase_signature =
        must(pd::proton_sign_armored(*address_key, crypto::bytes_of(passphrase)), "nps");
    if (up) {
      link.name_message = must(
          pd::proton_encrypt_message(*up->key, crypto::bytes_of(name_bytes), signer.get()), "name");
      // The hash is keyed with the parent's hash key, so the same name has different hashes in
      // different folders.
      link.name_hash = pd::proton_name_hash(*up->hash_key, name_bytes);
    }
    // A folder also needs a hash key for the names of its future children, encrypted to the
    // folder's own key and signed by the address key.
    if (type == 1) {
      const std::string hash_key = *pd::proton_random_key_text();
      link.hash_key = engine::SecretBytes(hash_key.begin(), hash_key.end());
      link.node_hash_key = must(
          pd::proton_encrypt_message(*key, crypto::bytes_of(hash_key), address_key.get()), "hk");
    }
    order.push_back(id);
    return links[id] = std::move(link);
  }

  json item_of(const Link& link) const {
    json item = {{"Link",
                  {{"LinkID", link.id},
                   {"ParentLinkID", link.parent},
                   {"Type", link.type},
                   {"State", link.state},
                   {"NameHash", link.name_hash},
                   {"Name", link.name_message},
                   {"NameSignatureEmail", link.name_email},
                   {"SignatureEmail", link.signature_email},
                   {"NodeKey", link.node_key},
                   {"NodePassphrase", link.node_passphrase},
                   {"NodePassphraseSignature", link.node_passphrase_signature},
                   {"ModifyTime", link.modify_time}}}};
    if (link.type == 1) {
      item["Folder"] = {{"NodeHashKey", link.node_hash_key}};
    } else {
      // Sums the encrypted block sizes of the active revision alone. A file that was never
      // committed has a total of 0 and an empty "ActiveRevision" object.
      std::uint64_t encrypted = 0;
      json revision = json::object();
      for (const Revision& r : link.revisions) {
        if (r.id != link.active_revision) continue;
        for (const auto& [index, block] : r.blocks) encrypted += block.bytes.size;
        revision = {{"RevisionID", r.id}, {"XAttr", r.xattr}, {"SignatureEmail", email()}};
      }
      item["File"] = {{"ContentKeyPacket", link.content_key_packet},
                      {"ContentKeyPacketSignature", link.content_key_signature},
                      {"TotalEncryptedSize", encrypted},
                      {"ActiveRevision", revision}};
    }
    return item;
  }

  // A committed revision of `plain`, made as an uploading client would.
  Revision seal_revision(Link& file, const std::string& plain, std::int64_t modify_time,
                         std::size_t block_size = kBlock) {
    Revision revision;
    // The counter serves all files, so a revision id is unique in the whole account.
    revision.id = fmt::format("rev-{}", next_revision++);
    revision.state = 1;
    revision.plain = plain;
    Bytes manifest;
    json sizes = json::array();
    // Indexes start at 1. Ten bytes with a block size of 4 give pieces of 4, 4 and 2; empty
    // content gives no blocks and an empty manifest. block_size must be above zero, since the loop
    // advances by the size of the piece it took.
    for (std::size_t at = 0, index = 1; at < plain.size(); ++index) {
      const std::string piece = plain.substr(at, block_size);
      at += piece.size();
      Block block;
      block.index = index;
      const Bytes enc = must(pd::proton_encrypt_block(file.session, bytes_of(piece)), "block");
      block.bytes = BlockBytes(std::string(enc.begin(), enc.end()));
      const auto digest = crypto::sha256(enc);
      // The manifest is the raw 32-byte digests in block order, so three blocks make 96 bytes. A
      // client that checks the signature over it notices a missing, swapped or altered block.
      manifest.insert(manifest.end(), digest.begin(), digest.end());
      block.hash = core::base64_encode(digest);
      // Signs the plaintext piece with the address key and encrypts that signature to the file's
      // key, the same form check_block expects from a client.
      block.enc_signature =
          must(pd::proton_encrypt_signature(*address_key, *file.key, bytes_of(piece)), "encsig");
      block.token = random_hex(16);
      block_tokens[block.token] = {file.id, revision.id, index};
      revision.blocks[index] = std::move(block);
      sizes.push_back(piece.size());
    }
    revision.manifest_signature = must(pd::proton_sign_armored(*address_key, manifest), "manifest");
    const std::string sha1 = crypto::digest_hex(crypto::DigestAlgorithm::Sha1, plain);
    const auto seconds = std::chrono::seconds(modify_time);
    // The time is written in whole seconds with a fixed fraction: 1700000000 becomes
    // 2023-11-14T22:13:20.000Z. BlockSizes lists plaintext sizes, not encrypted ones.
    const json attributes = {{"Common",
                              {{"ModificationTime", fmt::format("{:%Y-%m-%dT%H:%M:%S}.000Z",
                                                                std::chrono::sys_seconds(seconds))},
                               {"Size", plain.size()},
                               {"BlockSizes", sizes},
                               {"Digests", {{"SHA1", sha1}}}}}};
    revision.xattr =
        must(pd::proton_encrypt_message(*file.key, bytes_of(attributes.dump()), address_key.get()),
             "xattr");
    return revision;
  }

  void make_file_keys(Link& file) {
    // Must run before seal_revision, which encrypts the blocks with this session key. The key is
    // 32 random bytes, locked to the file's key in a packet and signed by that same key.
    file.session =
        pd::SessionKey{pd::SessionKey::Form::Classic, pd::kAes256, engine::SecretBytes(32)};
    if (!crypto::random_bytes(file.session.key)) throw std::runtime_error("no random bytes");
    const auto packet = must(pd::proton_make_session_key_packet(*file.key, file.session), "ckp");
    file.content_key_packet = b64(pd::packet_bytes(packet));
    file.content_key_signature = must(pd::proton_sign_armored(*file.key, file.session.key), "cks");
  }

  // --- Checks of what the client sends ---
  bool authorized(const RecordedRequest& r) const {
    // The test for an empty uid refuses everyone until somebody has signed in. The user id and the
    // token must both belong to the latest session.
    return r.header("x-pm-appversion") == std::string(kAppVersion) && !uid.empty() &&
           r.header("x-pm-uid") == uid && r.header("Authorization") == "Bearer " + access;
  }

  // Opens a node the client made under `parent`: its passphrase from the parent's key, the
  // passphrase's signature by the address key, the key itself.
  std::expected<KeyRef, std::string> open_client_node(const KeyRef& parent, const json& body,
                                                      const std::string& passphrase_member,
                                                      const std::string& signature_member) {
    auto passphrase = pd::proton_decrypt_message(
        {parent}, pd::proton_json_text(body, passphrase_member), pd::SignatureCheck::none());
    if (!passphrase)
      return std::unexpected("the node passphrase doesn't open: " + passphrase.error());
    // The signature is checked over the opened passphrase, not over its encrypted text, so
    // re-encrypting the same passphrase for another parent leaves an old signature usable.
    if (auto checked = pd::proton_verify_detached(
            {address_key}, *passphrase,
            crypto::bytes_of(pd::proton_json_text(body, signature_member)));
        !checked) {
      return std::unexpected("the node passphrase signature: " + checked.error());
    }
    // A move needs no new key in its body. The result is then an empty KeyRef, and success means
    // only that the passphrase opened and its signature held.
    if (body.contains("NodeKey")) {
      return pd::proton_unlock_private_key(ring, pd::proton_json_text(body, "NodeKey"),
                                           *passphrase);
    }
    return KeyRef();
  }

  // The plaintext name of a name message for the folder, checked against its hash.
  std::expected<std::string, std::string> open_name(const Link& folder, const json& body) {
    // Encrypted to the folder and signed by the account's address key; a name signed by another
    // key is refused. Comparing the hash here lets the callers look for conflicts by the sent hash
    // alone.
    auto name = pd::proton_decrypt_message({folder.key}, pd::proton_json_text(body, "Name"),
                                           pd::SignatureCheck::required({address_key}));
    if (!name) return std::unexpected("the name doesn't open: " + name.error());
    const std::string plain(name->begin(), name->end());
    if (pd::proton_name_hash(*folder.hash_key, plain) != pd::proton_json_text(body, "Hash")) {
      return std::unexpected("the name hash doesn't match the name");
    }
    return plain;
  }

  const Link* active_child(const std::string& parent, const std::string& hash) const {
    // A draft counts as holding its name and only a trashed link gives it up. The first match in
    // order of creation is returned, or null when the name is free.
    for (const auto& id : order) {
      const Link& link = links.at(id);
      if (link.parent == parent && link.name_hash == hash && link.state != 2) return &link;
    }
    return nullptr;
  }

  FakeResponse handle(RecordedRequest& r);
  FakeResponse auth(const RecordedRequest& r);
  FakeResponse drive(const RecordedRequest& r, const std::vector<std::string>& parts);
  FakeResponse storage(RecordedRequest& r, const std::string& token);
  FakeResponse create_folder(const json& body);
  FakeResponse create_file(const json& body);
  FakeResponse rename_or_move(const std::string& id, bool move, const json& body);
  FakeResponse commit(Link& file, Revision& revision, const json& body);

  // Where uploaded blocks are checked. Last, so that it is stopped before what the checks'
  // results go to is torn down.
  boost::asio::thread_pool checks{4};
};

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in{std::string(path)};
  while (std::getline(in, part, '/')) {
    // Empty pieces are dropped, so a leading or doubled slash doesn't shift the positions that
    // drive relies on.
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Returns the first pair with that key, decoded: "AnchorID=a%2Bb" gives "a+b". A missing key and
// an empty value both come back as an empty string.
std::string query_value(const std::string& query, const std::string& key) {
  std::istringstream in(query);
  for (std::string pair; std::getline(in, pair, '&');) {
    if (pair.rfind(key + "=", 0) != 0) continue;
    std::string value = pair.substr(key.size() + 1), out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '+') {
        out.push_back(' ');
      } else if (value[i] == '%' && i + 2 < value.size() + 0 && i + 2 <= value.size() - 1) {
        out.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(value[i]);
      }
    }
    return out;
  }
  return {};
}

}  // namespace

FakeResponse FakeProton::State::handle(RecordedRequest& r) {
  // Held for the whole request, even while commit waits for block checks. That can't deadlock
  // because the checks work on copies and don't take this mutex.
  std::lock_guard lock(mutex);
  if (r.header("x-pm-appversion") != std::string(kAppVersion)) {
    return refuse(400, 5001, "Unknown app version");
  }
  const auto parts = split_path(r.path);
  // Blocks come before refuse_all and the bearer check because a block address is authorised by
  // its own storage token. Block transfers therefore go on when the session has expired or
  // everything else is refused.
  if (parts.size() >= 2 && parts[0] == "storage" && parts[1] == "blocks") {
    return storage(r, parts.size() > 2 ? parts[2] : "");
  }
  if (refuse_all) return refuse(401, 401, "Invalid access token");
  // Sign-in has to work without a session, so it comes before the authorisation check; auth makes
  // its own check where one is needed.
  if (r.path.rfind("/auth/", 0) == 0) return auth(r);
  if (!authorized(r)) return refuse(401, 401, "Invalid access token");
  // The password alone yields tokens, but until the second factor is given they open nothing
  // except the sign-in calls above.
  if (second_factor_pending) return refuse(403, 9101, "Second factor missing");
  // Parsing doesn't throw here: malformed text gives a discarded value, and an empty body gives
  // null.
  const json body = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
  if (r.method == "GET" && r.path == "/core/v4/users") {
    return ok({{"User",
                {{"Keys", json::array({{{"ID", "user-key-1"},
                                        {"Primary", 1},
                                        {"Active", 1},
                                        {"PrivateKey", user_key_armored}}})}}}});
  }
  if (r.method == "GET" && r.path == "/core/v4/keys/salts") {
    // The salt of another key is listed first, so a client has to choose by key id; taking the
    // first entry would derive the wrong passphrase.
    return ok({{"KeySalts", json::array({{{"ID", "other-key"}, {"KeySalt", b64(Bytes(16, 1))}},
                                         {{"ID", "user-key-1"}, {"KeySalt", b64(key_salt)}}})}});
  }
  if (r.method == "GET" && r.path == "/core/v4/addresses") {
    return ok(
        {{"Addresses",
          json::array({{{"ID", kAddressId},
                        {"Email", email()},
                        {"Keys", json::array({{{"ID", "address-key-1"},
                                               {"Primary", 1},
                                               {"Active", 1},
                                               {"PrivateKey", address_key_armored},
                                               {"Token", address_token},
                                               {"Signature", address_token_signature}}})}}})}});
  }
  if (r.method == "GET" && r.path == "/drive/v2/shares/my-files") {
    return ok({{"Share",
                {{"ShareID", "share-1"},
                 {"AddressID", kAddressId},
                 {"CreatorEmail", email()},
                 {"Key", share_key_armored},
                 {"Passphrase", share_passphrase_message},
                 {"PassphraseSignature", share_passphrase_signature}}},
               {"Volume", {{"VolumeID", kVolume}}},
               {"Link", item_of(links.at(store.root()))}});
  }
  if (r.method == "POST" && r.path == "/drive/blocks") {
    const std::string link_id = pd::proton_json_text(body, "LinkID");
    const std::string revision_id = pd::proton_json_text(body, "RevisionID");
    const auto found = links.find(link_id);
    if (found == links.end() || pd::proton_json_text(body, "AddressID") != kAddressId ||
        pd::proton_json_text(body, "VolumeID") != kVolume) {
      return refuse(422, 2501, "No such draft");
    }
    Revision* revision = nullptr;
    // Blocks may be announced only for a draft. A committed revision is not found here, and its
    // content can't be changed this way.
    for (Revision& rev : found->second.revisions) {
      if (rev.id == revision_id && rev.state == 0) revision = &rev;
    }
    if (revision == nullptr) return refuse(422, 2501, "No such draft revision");
    json upload_links = json::array();
    for (const json& info : pd::proton_json_member(body, "BlockList")) {
      const auto index = pd::proton_json_int(info, "Index");
      if (!index || *index < 1) return refuse(422, 2000, "A block has no index");
      // Creates the entry or reuses it. Asking again for the same index replaces the signature,
      // the verifier and the token of that block instead of adding a second one.
      Block& block = revision->blocks[static_cast<std::uint64_t>(*index)];
      block.index = static_cast<std::uint64_t>(*index);
      block.enc_signature = pd::proton_json_text(info, "EncSignature");
      block.verifier = pd::proton_json_text(pd::proton_json_member(info, "Verifier"), "Token");
      block.token = random_hex(16);
      // The token leads to the file and revision; storage then finds the block by comparing
      // tokens.
      upload_tokens[block.token] = {link_id, revision_id};
      upload_links.push_back(
          {{"BareURL", service.url("/storage/blocks/" + block.token)}, {"Token", block.token}});
    }
    return ok({{"UploadLinks", upload_links}});
  }
  if (parts.size() >= 4 && parts[0] == "drive" && parts[1] == "v2" && parts[2] == "volumes") {
    if (parts[3] != kVolume) return refuse(422, 2501, "No such volume");
    return drive(r, parts);
  }
  return refuse(404, 2501, "No such endpoint: " + r.method + " " + r.path);
}

FakeResponse FakeProton::State::auth(const RecordedRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (r.method == "POST" && r.path == "/auth/v4/info") {
    if (pd::proton_json_text(body, "Username") != kUser) {
      return refuse(422, 2001, "Unknown user");
    }
    srp_session = random_hex(16);
    // 256 bytes are 2048 bits, little-endian, so the last byte is the most significant one.
    // Clearing its top bit keeps the secret under 2 to the power 2047.
    Bytes b(256);
    if (!crypto::random_bytes(b)) throw std::runtime_error("no random bytes");
    b.back() &= 0x7F;  // below N
    // Kept until the sign-in, because the session must be computed from the same pair whose public
    // half the client was sent.
    server_keys = {engine::SecretBytes(b.begin(), b.end()), srp->server_public(verifier, b)};
    return ok({{"Version", 4},
               {"Modulus", settings.signed_modulus},
               {"ServerEphemeral", b64(server_keys.public_value)},
               {"Salt", b64(srp_salt)},
               {"SRPSession", srp_session}});
  }
  if (r.method == "POST" && r.path == "/auth/v4") {
    const auto a = core::base64_decode(pd::proton_json_text(body, "ClientEphemeral"));
    const auto proof = core::base64_decode(pd::proton_json_text(body, "ClientProof"));
    if (pd::proton_json_text(body, "Username") != kUser ||
        pd::proton_json_text(body, "SRPSession") != srp_session || !a || !proof) {
      return refuse(422, 2000, "Malformed sign-in");
    }
    // The server side works from the verifier and never sees the password. The proofs agree only
    // if the client derived the same session from the right password.
    auto session = srp->server_session(server_keys, verifier, bytes_of(*a), "", {});
    if (!session || !crypto::constant_time_equal(session->client_proof, bytes_of(*proof))) {
      return refuse(422, 8002, "Incorrect login credentials. Please try again.");
    }
    srp_session.clear();
    // A new sign-in replaces the user id and both tokens, so there is one session at a time and an
    // earlier client's tokens stop working.
    uid = "uid-" + random_hex(8);
    access = "access-" + random_hex(8);
    refresh = "refresh-" + random_hex(8);
    revoked = false;
    // Only the lowest bit counts: settings of 1 or 3 demand the code, 0 or 2 do not. The whole
    // value still goes to the client under "2FA".
    second_factor_pending = (settings.two_factor & 1) != 0;
    // A spoiled proof comes with a sign-in that the server counts as complete, so only a client
    // that checks the proof will notice.
    return ok(
        {{"ServerProof", spoil_proof ? std::string("not base64!") : b64(session->server_proof)},
         {"UID", uid},
         {"AccessToken", access},
         {"RefreshToken", refresh},
         {"2FA", {{"Enabled", settings.two_factor}}},
         {"PasswordMode", settings.two_passwords ? 2 : 1}});
  }
  if (r.method == "POST" && r.path == "/auth/v4/2fa") {
    // handle sends auth calls here before its own check, so this one has to ask for the session
    // itself.
    if (!authorized(r)) return refuse(401, 401, "Invalid access token");
    if (pd::proton_json_text(body, "TwoFactorCode") != kTwoFactorCode) {
      return refuse(422, 8002, "Incorrect code");
    }
    second_factor_pending = false;
    return ok();
  }
  if (r.method == "POST" && r.path == "/auth/v4/refresh") {
    // Counted before anything is checked, so failed attempts at renewal show in renewals() as
    // well.
    ++renewals;
    if (r.has_header("Authorization")) return refuse(400, 2000, "A renewal carries no bearer");
    // The user id must agree in the body and the header, and "State" must be 32 characters long;
    // its content isn't compared with anything.
    if (revoked || pd::proton_json_text(body, "RefreshToken") != refresh ||
        pd::proton_json_text(body, "UID") != uid || r.header("x-pm-uid") != uid ||
        pd::proton_json_text(body, "GrantType") != "refresh_token" ||
        pd::proton_json_text(body, "ResponseType") != "token" ||
        pd::proton_json_text(body, "State").size() != 32) {
      return refuse(422, 10013, "Invalid refresh token");
    }
    // Both tokens change while the user id stays. The refresh token just used is no longer
    // accepted, so the client must store the new one.
    access = "access-" + random_hex(8);
    refresh = "refresh-" + random_hex(8);
    return ok({{"AccessToken", access}, {"RefreshToken", refresh}, {"UID", uid}});
  }
  return refuse(404, 2501, "No such endpoint");
}

FakeResponse FakeProton::State::drive(const RecordedRequest& r,
                                      const std::vector<std::string>& parts) {
  const json body = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
  // Path "/drive/v2/volumes/volume-1/folders/X/children" puts "folders" at 4, the id at 5 and
  // "children" at 6. The conditional makes a temporary string, which this const reference keeps
  // alive to the end of the function.
  const std::string& kind = parts.size() > 4 ? parts[4] : std::string();
  // GET .../folders/{id}/children
  if (r.method == "GET" && kind == "folders" && parts.size() == 7 && parts[6] == "children") {
    const auto folder = links.find(parts[5]);
    if (folder == links.end() || folder->second.type != 1) return refuse(422, 2501, "No folder");
    // Drafts and trashed links are listed along with the active ones; a client has to tell them
    // apart by their "State".
    std::vector<std::string> ids;
    for (const auto& id : order) {
      if (links.at(id).parent == parts[5]) ids.push_back(id);
    }
    const std::string anchor = query_value(r.query, "AnchorID");
    std::size_t start = 0;
    // The anchor is the last id of the page before. With five children and pages of two, the pages
    // start at 0, 2 and 4, and "More" is false on the third, whose end is 5.
    if (!anchor.empty()) {
      const auto at = std::find(ids.begin(), ids.end(), anchor);
      if (at == ids.end()) return refuse(422, 2000, "Unknown anchor");
      start = static_cast<std::size_t>(at - ids.begin()) + 1;
    }
    const std::size_t end = std::min(ids.size(), start + settings.children_page);
    json page = json::array();
    for (std::size_t i = start; i < end; ++i) page.push_back(ids[i]);
    std::string next = end > 0 ? ids[end - 1] : "";
    // Gives the last id of the first page again and again with "More" set, so a client without a
    // check for repeated anchors would never finish its listing.
    if (repeat_anchor && ids.size() > settings.children_page) {
      next = ids[settings.children_page - 1];
    }
    return ok({{"LinkIDs", page}, {"AnchorID", next}, {"More", end < ids.size() || repeat_anchor}});
  }
  if (r.method == "POST" && kind == "links" && parts.size() == 5) {
    const json& ids = pd::proton_json_member(body, "LinkIDs");
    if (!ids.is_array() || ids.empty() || ids.size() > 100) {
      return refuse(422, 2000, "Between 1 and 100 link ids");
    }
    json out = json::array();
    for (const json& id : ids) {
      // Ids that aren't known are left out without an error, so the reply can hold fewer links
      // than were asked for.
      if (id.is_string() && links.contains(id.get<std::string>())) {
        out.push_back(item_of(links.at(id.get<std::string>())));
      }
    }
    return ok({{"Links", out}});
  }
  if (r.method == "POST" && kind == "folders" && parts.size() == 5) return create_folder(body);
  if (r.method == "POST" && kind == "files" && parts.size() == 5) return create_file(body);
  if (r.method == "PUT" && kind == "links" && parts.size() == 7 &&
      (parts[6] == "rename" || parts[6] == "move")) {
    return rename_or_move(parts[5], parts[6] == "move", body);
  }
  if (r.method == "POST" && kind == "trash_multiple") {
    json responses = json::array();
    for (const json& id : pd::proton_json_member(body, "LinkIDs")) {
      const auto found = links.find(id.get<std::string>());
      // Each id gets its own answer, and one that isn't active fails without stopping the rest.
      // The overall code is the same either way, so a client has to read each "Response".
      if (found == links.end() || found->second.state != 1) {
        responses.push_back({{"LinkID", id}, {"Response", {{"Code", 2501}, {"Error", "Gone"}}}});
        continue;
      }
      // The link stays in links as trashed and is still listed, while the item store loses the
      // item at once.
      found->second.state = 2;
      store.remove(found->first);
      responses.push_back({{"LinkID", id}, {"Response", {{"Code", 1000}}}});
    }
    return ok({{"Code", 1001}, {"Responses", responses}});
  }
  if (r.method == "POST" && kind == "delete_multiple") {
    for (const json& id : pd::proton_json_member(body, "LinkIDs")) {
      const auto found = links.find(id.get<std::string>());
      // Stops at the first id that isn't a draft; drafts named before it in the request are
      // already gone by then.
      if (found == links.end() || found->second.state != 0) {
        return refuse(422, 2000, "Only drafts are deleted this way");
      }
      // links.erase comes last because found->first is the id the two lines above it use.
      order.erase(std::find(order.begin(), order.end(), found->first));
      store.remove(found->first);
      links.erase(found);
    }
    return ok({{"Code", 1001}});
  }
  if (kind == "files" && parts.size() >= 7 && parts[6] == "revisions") {
    const auto found = links.find(parts[5]);
    if (found == links.end() || found->second.type != 2) return refuse(422, 2501, "No file");
    Link& file = found->second;
    if (parts.size() == 7 && r.method == "POST") {
      // A file has at most one draft revision. The refusal names that draft and the client that
      // made it, so a client can recognise its own leftover from an interrupted upload.
      for (const Revision& rev : file.revisions) {
        if (rev.state == 0) {
          return refuse(
              422, 2500, "A draft revision exists",
              {{"ConflictDraftRevisionID", rev.id}, {"ConflictDraftClientUID", rev.client_uid}});
        }
      }
      // Guards against overwriting unseen work: if another upload was committed since the client
      // looked, its revision id is out of date.
      if (pd::proton_json_text(body, "CurrentRevisionID") != file.active_revision) {
        return refuse(422, 2000, "Not the current revision");
      }
      // The new draft starts without blocks. Its blocks use the session key the file already has,
      // so no new key is exchanged.
      Revision revision;
      revision.id = fmt::format("rev-{}", next_revision++);
      revision.client_uid = pd::proton_json_text(body, "ClientUID");
      file.revisions.push_back(std::move(revision));
      return ok({{"Revision", {{"ID", file.revisions.back().id}}}});
    }
    if (parts.size() == 8) {
      auto rev = std::find_if(file.revisions.begin(), file.revisions.end(),
                              [&](const Revision& x) { return x.id == parts[7]; });
      if (rev == file.revisions.end()) return refuse(422, 2501, "No revision");
      if (r.method == "DELETE") {
        if (rev->state != 0) return refuse(422, 2000, "Only drafts are deleted");
        file.revisions.erase(rev);
        return ok();
      }
      if (r.method == "PUT") return commit(file, *rev, body);
      if (r.method == "GET") {
        // Inclusive, and it must be present as a number, because stoull throws on empty text.
        const std::uint64_t from = std::stoull(query_value(r.query, "FromBlockIndex"));
        if (query_value(r.query, "PageSize") != "150") return refuse(422, 2000, "Page size");
        json blocks = json::array();
        for (const auto& [index, block] : rev->blocks) {
          // The client must ask for 150, but the configured page decides how many come back, so
          // paging can be tested with few blocks. From index 3 with a page of 2, blocks 3 and 4
          // are returned.
          if (index < from || blocks.size() >= settings.block_page) continue;
          blocks.push_back({{"Index", index},
                            {"BareURL", service.url("/storage/blocks/" + block.token)},
                            {"Token", block.token},
                            {"Hash", block.hash},
                            {"EncSignature", block.enc_signature},
                            {"SignatureEmail", email()}});
        }
        return ok({{"Revision",
                    {{"ID", rev->id},
                     {"ManifestSignature", rev->manifest_signature},
                     {"SignatureEmail", email()},
                     {"Blocks", blocks}}}});
      }
    }
  }
  if (r.method == "GET" && kind == "links" && parts.size() == 9 && parts[6] == "revisions" &&
      parts[8] == "verification") {
    const auto found = links.find(parts[5]);
    if (found == links.end()) return refuse(422, 2501, "No link");
    for (Revision& rev : found->second.revisions) {
      if (rev.id != parts[7] || rev.state != 0) continue;
      // Each call makes a new code, and a block is checked against the code that stands when it
      // arrives. A token derived from an earlier code then no longer fits.
      rev.verification_code = random_hex(16);
      pd::SessionKey verification = found->second.session;
      // Fills the copy with another key of the same length, leaving the file's own session key
      // alone. The packet still opens with the file's key, so only a comparison of session keys
      // shows the difference.
      if (settings.foreign_verification_key) verification.key.assign(verification.key.size(), 0x5A);
      const auto packet =
          must(pd::proton_make_session_key_packet(*found->second.key, verification), "vkp");
      return ok({{"VerificationCode", b64(rev.verification_code)},
                 {"ContentKeyPacket", b64(pd::packet_bytes(packet))}});
    }
    return refuse(422, 2501, "No draft revision");
  }
  return refuse(404, 2501, "No such endpoint: " + r.method + " " + r.path);
}

FakeResponse FakeProton::State::create_folder(const json& body) {
  const auto parent = links.find(pd::proton_json_text(body, "ParentLinkID"));
  if (parent == links.end() || parent->second.type != 1) return refuse(422, 2501, "No parent");
  if (pd::proton_json_text(body, "SignatureEmail") != email()) {
    return refuse(422, 2000, "Signature e-mail");
  }
  // All checks come before the first change, so a refused request leaves neither an item nor a
  // link behind. The hash used in the conflict search below has been matched to the name by this
  // call.
  auto name = open_name(parent->second, body);
  if (!name) return refuse(422, 2000, name.error());
  if (const Link* taken = active_child(parent->first, pd::proton_json_text(body, "Hash"))) {
    return refuse(422, 2500, "A file or folder with that name already exists",
                  {{"ConflictLinkID", taken->id}});
  }
  auto key =
      open_client_node(parent->second.key, body, "NodePassphrase", "NodePassphraseSignature");
  if (!key) return refuse(422, 2000, key.error());
  // Opened with the new folder's key and required to be signed by that same key. The opened value
  // is kept because names created in this folder later are hashed with it.
  auto hash_key = pd::proton_decrypt_message({*key}, pd::proton_json_text(body, "NodeHashKey"),
                                             pd::SignatureCheck::required({*key}));
  if (!hash_key) return refuse(422, 2000, "the hash key: " + hash_key.error());
  // The store hands out the id and the link takes it over, which keeps the two views of the
  // account joined.
  const std::string id = store.add_folder(parent->first, *name);
  Link link;
  link.id = id;
  link.parent = parent->first;
  link.type = 1;
  link.name = *name;
  link.name_hash = pd::proton_json_text(body, "Hash");
  link.name_message = pd::proton_json_text(body, "Name");
  link.name_email = email();
  link.signature_email = email();
  link.node_key = pd::proton_json_text(body, "NodeKey");
  link.node_passphrase = pd::proton_json_text(body, "NodePassphrase");
  link.node_passphrase_signature = pd::proton_json_text(body, "NodePassphraseSignature");
  link.key = *key;
  link.hash_key = std::move(*hash_key);
  link.node_hash_key = pd::proton_json_text(body, "NodeHashKey");
  order.push_back(id);
  links[id] = std::move(link);
  return ok({{"Folder", {{"ID", id}}}});
}

FakeResponse FakeProton::State::create_file(const json& body) {
  const auto parent = links.find(pd::proton_json_text(body, "ParentLinkID"));
  if (parent == links.end() || parent->second.type != 1) return refuse(422, 2501, "No parent");
  auto name = open_name(parent->second, body);
  if (!name) return refuse(422, 2000, name.error());
  if (pd::proton_json_text(body, "MIMEType") != "application/octet-stream" ||
      pd::proton_json_text(body, "SignatureAddress") != email() ||
      pd::proton_json_text(body, "ClientUID").rfind("quillon-", 0) != 0) {
    return refuse(422, 2000, "Missing file fields");
  }
  if (const Link* taken = active_child(parent->first, pd::proton_json_text(body, "Hash"))) {
    json details = {{"ConflictLinkID", taken->id}};
    // A draft holding the name is reported with its revision and its client's id, so the client
    // can tell an abandoned upload from a finished file. at(0) is the revision the draft was
    // created with.
    if (taken->state == 0) {
      details["ConflictDraftRevisionID"] = taken->revisions.at(0).id;
      details["ConflictDraftClientUID"] = taken->draft_client_uid;
    }
    return refuse(422, 2500, "A file or folder with that name already exists", details);
  }
  auto key =
      open_client_node(parent->second.key, body, "NodePassphrase", "NodePassphraseSignature");
  if (!key) return refuse(422, 2000, key.error());
  const auto packet = core::base64_decode(pd::proton_json_text(body, "ContentKeyPacket"));
  if (!packet) return refuse(422, 2000, "ContentKeyPacket isn't base64");
  // The session key must open with the file's key and carry that key's signature. Without it the
  // fake could not open the uploaded blocks later.
  auto session = pd::proton_decrypt_content_key_packet({*key}, crypto::bytes_of(*packet));
  if (!session) return refuse(422, 2000, "the content key packet: " + session.error());
  if (auto checked = pd::proton_verify_detached(
          {*key}, session->key,
          crypto::bytes_of(pd::proton_json_text(body, "ContentKeyPacketSignature")));
      !checked) {
    return refuse(422, 2000, "the content key signature: " + checked.error());
  }
  // The item exists in the store with empty content from here on; commit writes the real bytes.
  const std::string id = store.add_file(parent->first, *name, "");
  Link link;
  link.id = id;
  link.parent = parent->first;
  link.type = 2;
  link.state = 0;
  link.name = *name;
  link.name_hash = pd::proton_json_text(body, "Hash");
  link.name_message = pd::proton_json_text(body, "Name");
  link.name_email = email();
  link.signature_email = email();
  link.node_key = pd::proton_json_text(body, "NodeKey");
  link.node_passphrase = pd::proton_json_text(body, "NodePassphrase");
  link.node_passphrase_signature = pd::proton_json_text(body, "NodePassphraseSignature");
  link.key = *key;
  link.content_key_packet = pd::proton_json_text(body, "ContentKeyPacket");
  link.content_key_signature = pd::proton_json_text(body, "ContentKeyPacketSignature");
  link.session = std::move(*session);
  link.draft_client_uid = pd::proton_json_text(body, "ClientUID");
  Revision revision;
  revision.id = fmt::format("rev-{}", next_revision++);
  revision.client_uid = link.draft_client_uid;
  link.revisions.push_back(std::move(revision));
  order.push_back(id);
  // Copied now because the next line moves the link away, and the reply still needs the id.
  const std::string revision_id = link.revisions.back().id;
  links[id] = std::move(link);
  return ok({{"File", {{"ID", id}, {"RevisionID", revision_id}}}});
}

FakeResponse FakeProton::State::rename_or_move(const std::string& id, bool move, const json& body) {
  const auto found = links.find(id);
  if (found == links.end() || found->second.state != 1) return refuse(422, 2501, "No link");
  Link& link = found->second;
  // The client has to name the hash it believes is current, so a rename based on an outdated
  // listing is refused.
  if (pd::proton_json_text(body, "OriginalHash") != link.name_hash ||
      pd::proton_json_text(body, "NameSignatureEmail") != email()) {
    return refuse(422, 2000, "OriginalHash or NameSignatureEmail");
  }
  const std::string target = move ? pd::proton_json_text(body, "ParentLinkID") : link.parent;
  if (!move && (body.contains("ParentLinkID") || body.contains("NodePassphrase"))) {
    return refuse(422, 2000, "A rename carries the name alone");
  }
  const auto destination = links.find(target);
  if (destination == links.end() || destination->second.type != 1) {
    return refuse(422, 2501, "No destination");
  }
  // Opened with the destination's key and hash key. A move therefore needs a newly made name
  // message and hash even when the visible name stays the same.
  auto name = open_name(destination->second, body);
  if (!name) return refuse(422, 2000, name.error());
  if (const Link* taken = active_child(target, pd::proton_json_text(body, "Hash"))) {
    // The link itself may hold the hash, which lets a rename to the present name succeed.
    if (taken->id != id) {
      return refuse(422, 2500, "A file or folder with that name already exists",
                    {{"ConflictLinkID", taken->id}});
    }
  }
  if (move) {
    // The re-addressed passphrase opens with the new parent's key to the same passphrase.
    auto before = pd::proton_decrypt_message({links.at(link.parent).key}, link.node_passphrase,
                                             pd::SignatureCheck::none());
    // Checks the signature and that the passphrase opens for the new parent. The comparison with
    // the old passphrase is needed as well, since the node key isn't replaced and still has to
    // unlock.
    auto after = open_client_node(destination->second.key, body, "NodePassphrase",
                                  "NodePassphraseSignature");
    auto again = pd::proton_decrypt_message({destination->second.key},
                                            pd::proton_json_text(body, "NodePassphrase"),
                                            pd::SignatureCheck::none());
    if (!before || !after || !again || *before != *again ||
        pd::proton_json_text(body, "SignatureEmail") != email()) {
      return refuse(422, 2000, "The node passphrase isn't re-addressed");
    }
    // Reached only after every check has passed, so a refused move leaves the link under its old
    // parent with its old passphrase.
    link.parent = target;
    link.node_passphrase = pd::proton_json_text(body, "NodePassphrase");
    link.node_passphrase_signature = pd::proton_json_text(body, "NodePassphraseSignature");
    store.move(id, target);
  }
  link.name = *name;
  link.name_hash = pd::proton_json_text(body, "Hash");
  link.name_message = pd::proton_json_text(body, "Name");
  store.rename(id, *name);
  return ok();
}

FakeResponse FakeProton::State::commit(Link& file, Revision& revision, const json& body) {
  if (revision.state != 0) return refuse(422, 2000, "Not a draft");
  // "Photo" must be present and null; leaving it out is refused too. "ChecksumVerified" must be
  // exactly false.
  if (pd::proton_json_text(body, "SignatureAddress") != email() ||
      pd::proton_json_member(body, "ChecksumVerified") != json(false) ||
      !pd::proton_json_member(body, "Photo").is_null() || !body.contains("Photo")) {
    return refuse(422, 2000, "Commit fields");
  }
  Bytes manifest;
  std::uint64_t size = 0;
  crypto::Digest sha1(crypto::DigestAlgorithm::Sha1);
  std::uint64_t expected = 1;
  const bool opened = settings.open_uploaded_blocks;
  // The map yields the indexes in ascending order, so they must run 1, 2, 3 without a gap: blocks
  // 1 and 3 fail when 2 is expected. An empty file has no blocks and passes with an empty
  // manifest.
  for (const auto& [index, block] : revision.blocks) {
    if (index != expected++ || block.bytes.size == 0)
      return refuse(422, 2000, "A block is missing");
    if (!block.check.valid()) return refuse(422, 2000, "A block is missing");
    // Waits for the check if it is still running. A shared future can be read again, which the
    // second loop below depends on.
    const std::shared_ptr<BlockCheck>& checked = block.check.get();
    if (!checked->refusal.empty()) return refuse(422, 2000, checked->refusal);
    manifest.insert(manifest.end(), checked->digest.begin(), checked->digest.end());
    sha1.update(std::string_view(checked->plain));
    size += checked->plain.size();
  }
  // Covers the digests of the blocks as the fake received them, so a block altered on its way
  // makes the client's signature fail here.
  if (auto checked = pd::proton_verify_detached(
          {address_key}, manifest,
          crypto::bytes_of(pd::proton_json_text(body, "ManifestSignature")));
      !checked) {
    return refuse(422, 2000, "the manifest signature: " + checked.error());
  }
  auto attributes = pd::proton_decrypt_message({file.key}, pd::proton_json_text(body, "XAttr"),
                                               pd::SignatureCheck::required({address_key}));
  if (!attributes) return refuse(422, 2000, "the extended attributes: " + attributes.error());
  const json common = pd::proton_json_member(
      json::parse(std::string(attributes->begin(), attributes->end()), nullptr, false), "Common");
  // Size and digest can be compared only when the blocks were opened; otherwise both would
  // describe empty content.
  if (opened && (pd::proton_json_int(common, "Size") != static_cast<std::int64_t>(size) ||
                 pd::proton_json_text(pd::proton_json_member(common, "Digests"), "SHA1") !=
                     sha1.finish_hex())) {
    return refuse(422, 2000, "the extended attributes don't describe the content");
  }
  std::string plain;
  plain.reserve(size);
  for (auto& [index, block] : revision.blocks) {
    const std::shared_ptr<BlockCheck>& checked = block.check.get();
    plain.append(checked->plain);
    block.hash = core::base64_encode(checked->digest);
    // Resetting comes last because checked refers into the result that this future holds. It also
    // lets go of the plaintext, which has been copied into plain by now.
    block.check = {};
  }
  revision.state = 1;
  revision.plain = std::move(plain);
  revision.plain_known = opened;
  revision.manifest_signature = pd::proton_json_text(body, "ManifestSignature");
  revision.xattr = pd::proton_json_text(body, "XAttr");
  // From here the blocks can be downloaded, each under the token it was uploaded with.
  for (auto& [index, block] : revision.blocks)
    block_tokens[block.token] = {file.id, revision.id, index};
  // The older revision gives way to the new one.
  const std::string previous = file.active_revision;
  file.active_revision = revision.id;
  // Copied before the erase below, which shifts the elements of the vector, so that the reference
  // revision may then stand for another element or none.
  const std::string content = revision.plain;
  // Block tokens of the removed revision stay in the map, but storage finds no such revision and
  // answers 404. For a first commit previous is empty and nothing is removed.
  std::erase_if(file.revisions,
                [&](const Revision& r) { return r.id == previous && !previous.empty(); });
  file.state = 1;
  // When blocks aren't opened, the store receives empty content, and plain_known makes content()
  // report none instead.
  store.write(file.id, content);
  return ok();
}

FakeResponse FakeProton::State::storage(RecordedRequest& r, const std::string& token) {
  // The token must be given in the header as well as in the address, for downloads and uploads
  // alike.
  if (r.header("pm-storage-token") != token) return refuse(403, 2011, "Storage token");
  if (r.method == "GET") {
    const auto found = block_tokens.find(token);
    if (found == block_tokens.end()) return refuse(404, 2501, "No block");
    const auto& [link_id, revision_id, index] = found->second;
    const auto link = links.find(link_id);
    if (link == links.end()) return refuse(404, 2501, "No block");
    const auto rev = std::find_if(link->second.revisions.begin(), link->second.revisions.end(),
                                  [&](const Revision& x) { return x.id == revision_id; });
    // The token may outlive what it points to, so the link, the revision and the block are each
    // looked up again before the bytes are read.
    if (rev == link->second.revisions.end() || !rev->blocks.contains(index)) {
      return refuse(404, 2501, "No block");
    }
    FakeResponse response;
    response.body = rev->blocks.at(index).bytes.view();
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    return response;
  }
  const auto where = upload_tokens.find(token);
  if (r.method != "POST" || where == upload_tokens.end()) return refuse(404, 2501, "No block");
  const std::string type = r.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  if (type.rfind(prefix, 0) != 0) return refuse(400, 2000, "Not a multipart form");
  const std::string boundary = type.substr(prefix.size());
  // The boundary must be 31 characters starting with "quillon", which leaves 24 for the client to
  // vary.
  if (boundary.size() != 31 || boundary.rfind("quillon", 0) != 0) {
    return refuse(400, 2000, "Boundary");
  }
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"Block\"; "
                           "filename=\"blob\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // The length is compared first, so that the start position of the tail can't fall below zero and
  // head and tail can't share bytes.
  if (r.body.size() < head.size() + tail.size() || r.body.compare(0, head.size(), head) != 0 ||
      r.body.compare(r.body.size() - tail.size(), tail.size(), tail) != 0) {
    return refuse(400, 2000, "The multipart body isn't framed as the service takes it");
  }
  Link& file = links.at(where->second.first);
  for (Revision& rev : file.revisions) {
    if (rev.id != where->second.second) continue;
    for (auto& [index, block] : rev.blocks) {
      if (block.token == token) {
        // The body is kept as it came, framing and all, so that the reply need not wait for a
        // copy of its middle.
        std::string whole = std::move(r.body);
        // Measured on the moved string, since the request's body may no longer be relied on after
        // the move.
        const std::size_t length = whole.size() - head.size() - tail.size();
        // exchange switches the setting off, so a single upload is affected. Flipping the lowest
        // bit of the last content byte must happen before BlockBytes makes the string constant,
        // and it leaves the form's framing intact.
        if (std::exchange(spoil_upload, false)) whole[head.size() + length - 1] ^= 1;
        block.bytes = BlockBytes(std::move(whole), head.size(), length);
        // Checked away from the request on the fake's own threads, so that neither this reply
        // nor the client's next block waits for it.
        auto check = std::make_shared<std::packaged_task<std::shared_ptr<BlockCheck>()>>(
            [bytes = block.bytes, session = file.session, file_key = file.key,
             address = address_key, signature = block.enc_signature, verifier = block.verifier,
             code = rev.verification_code, open = settings.open_uploaded_blocks] {
              // Works only on the values captured above, so it needs no lock. The copied
              // BlockBytes keeps the body alive while the check runs.
              return check_block(bytes.view(), session, file_key, address, signature, verifier,
                                 code, open);
            });
        block.check = check->get_future().share();
        // The handler holds the task by shared pointer because a packaged task can't be copied.
        // Once it has run, commit finds the result through the future.
        boost::asio::post(checks, [check] { (*check)(); });
      }
    }
  }
  return ok();
}

FakeProton::FakeProton(Settings settings) : state_(std::make_shared<State>(std::move(settings))) {
  State& s = *state_;
  // The account's secrets.
  Bytes salt(10), key_salt(16);
  if (!crypto::random_bytes(salt) || !crypto::random_bytes(key_salt)) {
    throw std::runtime_error("no random bytes");
  }
  s.srp_salt.assign(salt.begin(), salt.end());
  s.key_salt.assign(key_salt.begin(), key_salt.end());
  const Bytes modulus = bytes_of(s.settings.modulus);
  // The value x comes from the password, salt and modulus; the server keeps only the verifier made
  // from it, as SRP intends.
  const auto x = must(pd::proton_hash_password(4, kPassword, b64(s.srp_salt), modulus), "x");
  s.srp = crypto::Srp::create({modulus, 2,
                               crypto::srp_expanded_hash(crypto::DigestAlgorithm::Sha512, 4),
                               crypto::ByteOrder::LittleEndian, crypto::SrpX::Given,
                               crypto::SrpK::GeneratorThenModulus, crypto::SrpProof::Direct});
  if (!s.srp) throw std::runtime_error("the fake's SRP group doesn't take the modulus");
  s.verifier = s.srp->verifier(x);

  // With two passwords, the mailbox password unlocks the keys while sign-in still uses the other
  // one.
  const std::string key_password = s.settings.two_passwords ? kMailboxPassword : kPassword;
  const auto passphrase = must(pd::proton_key_passphrase(key_password, b64(s.key_salt)), "kp");
  std::tie(s.user_key_armored, s.user_key) = s.new_key(std::string(passphrase.view()));
  // A key given in the settings is used with its own passphrase as the token; otherwise a random
  // token locks a newly made key. Either way the token is what opens the address key.
  const bool given_key = !s.settings.address_key.empty();
  const std::string token =
      given_key ? s.settings.address_key_passphrase : *pd::proton_random_key_text();
  std::tie(s.address_key_armored, s.address_key) =
      given_key ? std::pair{s.settings.address_key,
                            must(pd::proton_unlock_private_key(s.ring, s.settings.address_key,
                                                               crypto::bytes_of(token)),
                                 "address key")}
                : s.new_key(token);
  // Encrypted to the user key and signed by it, which makes the order for a client fixed:
  // password, user key, token, address key.
  s.address_token =
      must(pd::proton_encrypt_message(*s.user_key, crypto::bytes_of(token), nullptr), "token");
  s.address_token_signature =
      must(pd::proton_sign_armored(*s.user_key, crypto::bytes_of(token)), "token signature");
  s.stranger_key = s.new_key("stranger").second;
  const std::string share_passphrase = *pd::proton_random_key_text();
  std::tie(s.share_key_armored, s.share_key) = s.new_key(share_passphrase);
  // The share hangs from the address key in the same way, so the share key can be opened only
  // after the address key.
  s.share_passphrase_message =
      must(pd::proton_encrypt_message(*s.address_key, crypto::bytes_of(share_passphrase), nullptr),
           "share passphrase");
  s.share_passphrase_signature =
      must(pd::proton_sign_armored(*s.address_key, crypto::bytes_of(share_passphrase)), "sps");
  // Comes after the keys, because the root's passphrase is locked with the share key and signed by
  // the address key. No lock is needed yet, as the handler is installed only below.
  s.make_link(s.store.root(), "", 1, "", s.address_key, s.email());

  // State owns the service and the service owns this handler, so a strong pointer would make a
  // ring that is never freed.
  std::weak_ptr<State> weak = state_;
  s.service.fallback([weak](const RecordedRequest& r) {
    auto state = weak.lock();
    if (!state) return FakeResponse::text(503, "gone");
    // The service hands each handler a request of its own that it reads nothing more of than
    // the method once the handler is called, so an uploaded block may take its body.
    return state->handle(const_cast<RecordedRequest&>(r));
  });
}

// A request being served holds the state while its handler runs; stopped first, the service
// has no handler left that could be the state's last holder and end the service from its own
// thread.
FakeProton::~FakeProton() {
  if (state_) state_->service.stop();
}

FakeHttpService& FakeProton::service() { return state_->service; }
std::string FakeProton::base_url() const { return state_->service.base_url(); }
FakeItemStore& FakeProton::store() { return state_->store; }

std::string FakeProton::add_folder(const std::string& parent, const std::string& name) {
  std::lock_guard lock(state_->mutex);
  // The store gives the id that the link then takes. The parent must be a folder already known
  // here, since make_link looks it up with at(), which throws otherwise.
  const std::string id = state_->store.add_folder(parent, name);
  state_->make_link(id, parent, 1, name, state_->address_key, state_->email());
  return id;
}

std::string FakeProton::add_file(const std::string& parent, const std::string& name,
                                 const std::string& bytes, std::int64_t modify_time,
                                 std::size_t block_size) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  const std::string id = s.store.add_file(parent, name, bytes);
  Link& file = s.make_link(id, parent, 2, name, s.address_key, s.email());
  file.modify_time = modify_time;
  // The order matters: the keys are needed to encrypt the blocks, and the sealed revision must be
  // in the list before its id can become the active one.
  s.make_file_keys(file);
  file.revisions.push_back(s.seal_revision(file, bytes, modify_time, block_size));
  file.active_revision = file.revisions.back().id;
  return id;
}

std::string FakeProton::add_raw_name(const std::string& parent, const std::string& name_bytes,
                                     bool foreign_signer) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  // The name is stored as raw bytes in a folder entry. With a foreign signer the name still opens
  // with the parent's key, but its signature doesn't verify with the account's address key.
  const std::string id = s.store.add_folder(parent, name_bytes);
  s.make_link(id, parent, 1, name_bytes, foreign_signer ? s.stranger_key : s.address_key,
              foreign_signer ? "nobody@elsewhere.test" : s.email());
  return id;
}

std::string FakeProton::add_draft(const std::string& parent, const std::string& name,
                                  const std::string& client_uid) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  const std::string id = s.store.add_file(parent, name, "");
  Link& file = s.make_link(id, parent, 2, name, s.address_key, s.email());
  // State 0 with one revision and no active one is the same shape create_file leaves behind, so
  // conflict replies can name this draft and its client.
  file.state = 0;
  file.draft_client_uid = client_uid;
  s.make_file_keys(file);
  Revision revision;
  revision.id = fmt::format("rev-{}", s.next_revision++);
  revision.client_uid = client_uid;
  file.revisions.push_back(std::move(revision));
  return id;
}

void FakeProton::trash(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  // Mirrors a client's trash request for one link, except that an unknown id throws instead of
  // being reported.
  state_->links.at(id).state = 2;
  state_->store.remove(id);
}

void FakeProton::expire_access_token() {
  std::lock_guard lock(state_->mutex);
  // Changes the server's side only. The client's next request gets 401, and its refresh token
  // still earns a new access token.
  state_->access = "access-" + random_hex(8);
}

void FakeProton::revoke_session() {
  std::lock_guard lock(state_->mutex);
  // Also turns down the refresh token, so the client can recover only by signing in again, which
  // resets this flag.
  state_->revoked = true;
  state_->access = "access-" + random_hex(8);
}

void FakeProton::refuse_everything() {
  std::lock_guard lock(state_->mutex);
  state_->refuse_all = true;
}

void FakeProton::spoil_block_hash(const std::string& file, std::size_t index) {
  std::lock_guard lock(state_->mutex);
  for (Revision& rev : state_->links.at(file).revisions) {
    auto& hash = rev.blocks.at(index).hash;
    // Replaces one base64 character in the middle by another valid one, so the text still decodes
    // to the same length but names a different digest. Blocks count from 1, and an unknown index
    // throws.
    hash[hash.size() / 2] = hash[hash.size() / 2] == 'A' ? 'B' : 'A';
  }
}

void FakeProton::spoil_block_signature(const std::string& file, std::size_t index) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  Link& link = s.links.at(file);
  for (Revision& rev : link.revisions) {
    // A well-formed signature over other data: it opens with the file's key and fails only when
    // compared with the block's plaintext. The block's bytes and the manifest stay right.
    rev.blocks.at(index).enc_signature = must(
        pd::proton_encrypt_signature(*s.address_key, *link.key, bytes_of("other data")), "sig");
  }
}

void FakeProton::lose_block(const std::string& file, std::size_t index) {
  std::lock_guard lock(state_->mutex);
  for (Revision& rev : state_->links.at(file).revisions) {
    // Only the token is forgotten. The revision still lists the block with its address, and the
    // download then ends in 404.
    state_->block_tokens.erase(rev.blocks.at(index).token);
  }
}

std::string proton_test_modulus() {
  crypto::Bytes n = *crypto::hex_decode(kProtonTestModulusHex);
  // The hex text has the highest byte first and the protocol's numbers have it last, so 0102 would
  // become the bytes 02 01.
  std::reverse(n.begin(), n.end());
  return std::string(n.begin(), n.end());
}

ProtonSignedModulus proton_sign_test_modulus(const GpgHome& home) {
  // Makes a throwaway signing key, signs the base64 text of the modulus in clear form and returns
  // it with the public key, which a client needs to check the signature.
  const std::string fpr = home.make_key("Moduli <moduli@example.org>", "ed25519", "", "pass");
  const auto signed_text = home.run(
      {"--pinentry-mode", "loopback", "--passphrase", "pass", "--local-user", fpr, "--clearsign"},
      core::base64_encode(proton_test_modulus()) + "\n");
  return {signed_text.out, home.export_public(fpr)};
}

void FakeProton::spoil_manifest_signature(const std::string& file) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  for (Revision& rev : s.links.at(file).revisions) {
    // Signed by the right key but over other data, so the signature is readable and fails only
    // against the real block digests.
    rev.manifest_signature =
        must(pd::proton_sign_armored(*s.address_key, bytes_of("other data")), "manifest");
  }
}

void FakeProton::rewrite_details(const std::string& file,
                                 const std::function<void(json&)>& change) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  Link& link = s.links.at(file);
  for (Revision& rev : link.revisions) {
    // Opens the attributes, lets the caller edit the "Common" part, then encrypts and signs them
    // again. A client thus sees validly signed details that may not fit the content. Each revision
    // must already have attributes, since must throws when none can be opened.
    const auto plain = must(
        pd::proton_decrypt_message({link.key}, rev.xattr, pd::SignatureCheck::none()), "xattr");
    json attributes = json::parse(std::string(plain.begin(), plain.end()));
    change(attributes["Common"]);
    rev.xattr = must(
        pd::proton_encrypt_message(*link.key, bytes_of(attributes.dump()), s.address_key.get()),
        "xattr");
  }
}

void FakeProton::spoil_server_proof() {
  std::lock_guard lock(state_->mutex);
  state_->spoil_proof = true;
}

void FakeProton::repeat_anchor(bool repeat) {
  std::lock_guard lock(state_->mutex);
  state_->repeat_anchor = repeat;
}

void FakeProton::spoil_next_uploaded_block() {
  std::lock_guard lock(state_->mutex);
  // Applies to the next block that arrives, and storage clears it there.
  state_->spoil_upload = true;
}

std::optional<std::string> FakeProton::content(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  // None can mean an unknown id, a file without a committed revision, or content whose blocks were
  // never opened.
  const auto found = state_->links.find(id);
  if (found == state_->links.end()) return std::nullopt;
  for (const Revision& rev : found->second.revisions) {
    if (rev.id == found->second.active_revision) {
      return rev.plain_known ? std::optional(rev.plain) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::size_t FakeProton::renewals() const {
  std::lock_guard lock(state_->mutex);
  return state_->renewals;
}

std::vector<std::string> FakeProton::refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

std::size_t FakeProton::drafts() const {
  std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  for (const auto& [id, link] : state_->links) {
    if (link.state == 0) ++count;
    // Counts draft revisions only under links that aren't drafts themselves, so a new file's first
    // revision isn't counted twice. One new file and one active file with a draft beside it make
    // 2.
    for (const Revision& rev : link.revisions) count += link.state != 0 && rev.state == 0;
  }
  return count;
}

}  // namespace quillon::test
