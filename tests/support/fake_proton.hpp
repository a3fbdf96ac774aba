#pragma once
// Proton Drive's API as the backend uses it, on the shared item store, serving real OpenPGP
// data: an account whose user key unlocks with the bcrypt key passphrase of its password (or of a
// separate mailbox password), an address key behind a signed token, the main share and its root
// folder, and links whose node keys, passphrases, names and hash keys are made as the service
// keeps them. The fake knows every key, so it checks what the backend sends instead of storing it
// blindly: names hash to what they are under the parent's hash key, signatures verify with the
// address key, re-addressed passphrases open with the new parent's key, uploaded blocks carry
// the right verifier token, the manifest signature and encrypted details verify, and every block
// decrypts. The sign-in is SRP as the service runs it, on the test's own signed safe prime, with
// two-factor codes, two-password accounts, token renewal and revoked sessions.
//
// Refusals answer as the service does ({"Code": ..., "Error": ...}) and are kept in refusals().
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class GpgHome;

// The tests' own 2048-bit safe prime, 3 mod 8 (tests/cloud/protondrive_kat.py holds the same),
// as big-endian hex.
inline constexpr char kProtonTestModulusHex[] =
    "fd5418612c580f91d15726ab4f1d937fc9cb2aee0c0a8fcec5fc67069602c8d7d45b517fa0ab2e065e9e74d4"
    "a505cd5a3942828008b9093f8e2706b623584593e9082a7a3ac6975f1fd0eece6439620fb2b59b4eb283104f"
    "aec316eccd7289827915404b0dd0255cc255b3669b5b27cb05741bab292b562fdf79ea9129f6dce25d55c977"
    "df8d71137a516c305c9dba60f8d9b058f0f6f773c5cfa57c32ec32fb1018773d8f39e866c69c67fae7f931b8"
    "7fcb3204b1d5612828c88f28bf9685146633b316149163bc971b1edf2a13bbbe2db71602c1f0cc80bf318fbe"
    "86290219c41489d2484cbc4fc82c080021db4e5de22c3b578d54d26f2c86a6f77683043b";
// The same modulus as the service sends it: 256 bytes, little-endian.
std::string proton_test_modulus();

// The modulus clear-signed (its base64 and a line end) by a new key of `home`'s making, and that
// key's armored public half, which the backend is given to check it.
struct ProtonSignedModulus {
  std::string signed_modulus;
  std::string key;
};
ProtonSignedModulus proton_sign_test_modulus(const GpgHome& home);

class FakeProton {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kEmail = "Alice@Proton.Test";
  static constexpr const char* kPassword = "correct horse battery";
  static constexpr const char* kMailboxPassword = "mailbox secret";
  static constexpr const char* kTwoFactorCode = "123456";

  struct Settings {
    // The cleartext-signed base64 of the group's modulus (little-endian), and its modulus bytes.
    std::string signed_modulus{};
    std::string modulus{};        // 256 bytes
    std::int64_t two_factor = 0;  // "2FA"."Enabled"
    bool two_passwords = false;   // "PasswordMode" 2: the keys unlock with kMailboxPassword
    std::size_t children_page = 150;
    std::size_t block_page = 150;  // the most block entries a revision page holds
    // Request bodies longer than this are left out of the service's request log.
    std::optional<std::uint64_t> log_body_up_to{};
    // An armored address key locked with this passphrase, which the token then carries, instead
    // of one the fake makes (a version 6 key, say).
    std::string address_key{};
    std::string address_key_passphrase{};
    // Whether each uploaded block is decrypted and its signature checked over its plaintext as
    // it arrives. This is a test oracle: the service holds no keys and can do neither. Without
    // it, the commit checks what the service can (the verifier tokens, the manifest signature
    // over the blocks' digests, the details' signature), and the fake keeps no plaintext of
    // uploaded content (content() gives none for it).
    bool open_uploaded_blocks = true;
    // Whether the verification data of a draft carries a session key other than the file's, so
    // that no encrypted block opens with it.
    bool foreign_verification_key = false;
  };

  explicit FakeProton(Settings settings);
  ~FakeProton();
  FakeProton(const FakeProton&) = delete;
  FakeProton& operator=(const FakeProton&) = delete;

  FakeHttpService& service();
  std::string base_url() const;
  // The plaintext tree: names and contents as they were encrypted or decrypted here.
  FakeItemStore& store();

  // Seeds the tree (the root's id is FakeItemStore::root()).
  std::string add_folder(const std::string& parent, const std::string& name);
  // A file in blocks of `block_size` bytes (the service's clients use 4 MiB; small blocks make a
  // file of many blocks cheap).
  std::string add_file(const std::string& parent, const std::string& name, const std::string& bytes,
                       std::int64_t modify_time = 1700000000, std::size_t block_size = 4u << 20);
  // A link whose name is these bytes, signed as usual or by an address the account lacks.
  std::string add_raw_name(const std::string& parent, const std::string& name_bytes,
                           bool foreign_signer = false);
  // A draft file link left by an earlier upload of the client `client_uid`.
  std::string add_draft(const std::string& parent, const std::string& name,
                        const std::string& client_uid);
  // Moves a link to the trash as another client would.
  void trash(const std::string& id);

  // The session's access token stops working (the next request is answered 401).
  void expire_access_token();
  // Renewals are refused with 422 from now on.
  void revoke_session();
  // Every request of the client, the renewal included, is answered 401 from now on.
  void refuse_everything();
  // The stored hash or signature of a file's block `index` (from 1) is spoiled.
  void spoil_block_hash(const std::string& file, std::size_t index);
  void spoil_block_signature(const std::string& file, std::size_t index);
  // The block store no longer has a file's block `index` (from 1): fetching it gives a 404.
  void lose_block(const std::string& file, std::size_t index);
  // The manifest signature of a file's revisions is made over other data.
  void spoil_manifest_signature(const std::string& file);
  // The "Common" member of a file's encrypted details is changed by `change` and encrypted and
  // signed again, as a client that wrote wrong details would leave it.
  void rewrite_details(const std::string& file, const std::function<void(nlohmann::json&)>& change);
  // The sign-in answers with a server proof that is not base64.
  void spoil_server_proof();
  // Children pages keep naming the first page's anchor as the next one.
  void repeat_anchor(bool repeat);
  // The next block posted to the block store is kept with its last byte changed, as a block
  // spoiled on its way would arrive.
  void spoil_next_uploaded_block();

  // The plaintext of a file's active revision, as the fake decrypted it.
  std::optional<std::string> content(const std::string& id) const;
  std::size_t renewals() const;
  std::vector<std::string> refusals() const;
  // Links in the draft state and revisions not committed.
  std::size_t drafts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillon::test
