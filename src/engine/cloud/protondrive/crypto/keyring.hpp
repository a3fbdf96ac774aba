#pragma once
// What librnp does for the OpenPGP layer: ASCII armor both ways, removing and setting the
// passphrase protection of secret keys, making signatures and checking them, detached and in
// cleartext-signed messages. Each backend has one Keyring (one librnp store) holding the keys it
// has unlocked, so that signatures are made and checked without importing keys again; a
// signature counts only when the key packet that made it is in the caller's list, whatever
// else the store holds. librnp's own log goes to /dev/null rather than the program's log.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/protondrive/crypto/keys.hpp"

struct rnp_ffi_st;

namespace quillon::engine::cloud::protondrive {

// ASCII armor of the type ("message", "signature", "secret key", "public key"), with the CRC-24
// line and no header lines.
std::expected<std::string, std::string> pgp_armor(ByteView bytes, std::string_view type);
// The content of ASCII armor of any type (header lines skipped, a checksum line checked).
std::expected<Bytes, std::string> pgp_dearmor(std::string_view text);

// The passphrase protection of every secret packet of an armored transferable secret key
// removed: its packets in the clear. `wrong_passphrase` tells a refused passphrase from a key
// that cannot be read.
struct UnprotectFailure {
  std::string detail;
  bool wrong_passphrase = false;
};
std::expected<SecretBytes, UnprotectFailure> pgp_unprotect_key(std::string_view armored,
                                                               ByteView passphrase);

// Locks every secret packet of the unprotected key with the passphrase (AES-256 in CFB mode with
// the SHA-1 check, iterated and salted SHA-256 over 65,536 bytes, fresh salt and IV each) and
// armors it as a private-key block. A failure says whether the locking or the writing failed.
struct ProtectFailure {
  bool writing = false;
  std::string detail;
};
std::expected<std::string, ProtectFailure> pgp_protect_key(ByteView packets, ByteView passphrase);

// A cleartext-signed message checked against one armored public key.
struct CleartextFailure {
  enum class Step : std::uint8_t { Message, Key, Signature };
  Step step = Step::Message;
  std::string detail;
};
std::expected<std::string, CleartextFailure> pgp_verify_cleartext(std::string_view message,
                                                                  std::string_view armored_key);

class Keyring {
 public:
  static std::expected<std::shared_ptr<Keyring>, std::string> create();
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // Adds the key's packets; a key added again is held until released as often.
  std::expected<void, std::string> add(const UnlockedKey& key);
  void release(const std::string& fingerprint);

  // Until when (seconds since the epoch) the store judges the key packet with the fingerprint
  // (key_hex) valid by its key's self-signatures, as it read them when the key was added; none
  // when it doesn't hold the packet. Read without the store's lock, for signatures checked
  // outside it.
  std::optional<std::uint64_t> valid_till(const std::string& fingerprint) const;

  // A binary version 4 signature packet of type binary document, SHA-256, made now by the key's
  // primary key over the data.
  std::expected<Bytes, std::string> sign(const UnlockedKey& key, ByteView data);

  // Whether a signature of the signed message (binary packets: one-pass signatures, literal
  // data, signatures) verifies by one of the `allowed` key packets (fingerprints as key_hex);
  // the reason when the check cannot be carried out.
  std::expected<bool, std::string> verify_message(const std::vector<std::string>& allowed,
                                                  ByteView message);
  // The same for a detached binary signature over `data`.
  std::expected<bool, std::string> verify_detached(const std::vector<std::string>& allowed,
                                                   ByteView data, ByteView signature);

 private:
  Keyring() = default;
  std::expected<bool, std::string> verify(const std::vector<std::string>& allowed, ByteView input,
                                          const ByteView* detached_data);

  std::mutex mutex_;
  rnp_ffi_st* ffi_ = nullptr;
  std::map<std::string, int> held_;
  mutable std::shared_mutex validity_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> valid_till_;
};

}  // namespace quillon::engine::cloud::protondrive
