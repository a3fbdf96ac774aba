#pragma once
// The OpenPGP operations of the Proton Drive backend: keys unlocked with their passphrase,
// armored messages opened and made (names, node passphrases, hash keys, extended attributes),
// content key packets and content blocks under a separate session key, signatures made and
// checked. Plain functions of their inputs; every failure is the sentence the caller logs.
//
// The packets around session keys and encrypted data are this folder's own (packets,
// session_key, encrypted_data); librnp does armor, and the passphrase protection and signatures
// of version 4 keys (keyring). Version 6 keys and signatures, which librnp does not read, are
// this folder's own too (key_protection, signature_v6): such keys are held outside the keyring.
// Integrity protection is required: data encrypted without a modification detection code is
// refused. What a message or block may expand to is capped.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/cloud/protondrive/crypto/keyring.hpp"
#include "engine/cloud/protondrive/crypto/keys.hpp"
#include "engine/cloud/protondrive/crypto/session_key.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::protondrive {

// What a decrypted name, passphrase, hash key or extended attributes may expand to.
inline constexpr std::size_t kMessageCap = 1u << 20;
// What a decrypted content block may expand to: the block size and a margin.
inline constexpr std::size_t kBlockCap = (4u << 20) + (1u << 20);

inline constexpr std::string_view kSignatureMismatch =
    "A signature didn't match; the data may have been tampered with";

// How signatures inside a decrypted message are treated.
struct SignatureCheck {
  enum class Mode : std::uint8_t { None, Required, IfSigned };
  Mode mode = Mode::None;
  KeyList keys{};

  static SignatureCheck none() { return {}; }
  static SignatureCheck required(KeyList keys) { return {Mode::Required, std::move(keys)}; }
  static SignatureCheck if_signed(KeyList keys) { return {Mode::IfSigned, std::move(keys)}; }
};

std::expected<KeyRef, std::string> proton_unlock_private_key(
    const std::shared_ptr<Keyring>& keyring, std::string_view armored, ByteView passphrase);
std::expected<Bytes, std::string> proton_dearmor(std::string_view text);
std::expected<SecretBytes, std::string> proton_decrypt_message(const KeyList& keys,
                                                               std::string_view armored,
                                                               const SignatureCheck& check);
// The data of an opened message (the packets inside its encrypted data), at most `cap` bytes.
std::expected<SecretBytes, std::string> proton_read_message_data(ByteView opened,
                                                                 const SignatureCheck& check,
                                                                 std::size_t cap = kMessageCap);
std::expected<SessionKey, std::string> proton_decrypt_session_key(const KeyList& keys,
                                                                  const Packet& packet);
std::expected<SessionKey, std::string> proton_decrypt_content_key_packet(const KeyList& keys,
                                                                         ByteView bytes);
std::expected<Packet, std::string> proton_make_session_key_packet(const UnlockedKey& recipient,
                                                                  const SessionKey& session);
std::expected<Bytes, std::string> proton_packet_to_bytes(const Packet& packet);
std::expected<std::string, std::string> proton_encrypt_message(const UnlockedKey& recipient,
                                                               ByteView data,
                                                               const UnlockedKey* signer);
std::expected<std::string, std::string> proton_reencrypt_message(const KeyList& keys,
                                                                 const UnlockedKey& recipient,
                                                                 std::string_view armored);
std::expected<std::string, std::string> proton_armor_message(ByteView bytes);
std::expected<Bytes, std::string> proton_decrypt_block(const SessionKey& session, ByteView block);
// The same, decrypted where the block stands: a block is a few MiB, and a download opens several
// side by side.
std::expected<Bytes, std::string> proton_decrypt_block(const SessionKey& session, Bytes&& block);
std::expected<Bytes, std::string> proton_encrypt_block(const SessionKey& session, ByteView plain);

// Room a block's buffer keeps in front of its plaintext and after it, so that the block is
// encrypted where it stands.
inline constexpr std::size_t kBlockFront = 37;
inline constexpr std::size_t kBlockBack = 22;
// Bytes a block's buffer holds around the block's own room, for what the caller writes there once
// the block is sealed (the framing of the request that sends it from that buffer).
struct BlockRoom {
  std::size_t front = 0;
  std::size_t back = 0;
};
struct BlockSealFailure {
  std::string text;
  bool corrupted = false;  // the block didn't open with the verification key
};
// The plaintext that `block` holds from kBlockFront on (with kBlockBack bytes of room after it)
// made into the block proton_encrypt_block makes, where it stands: the buffer becomes the
// encrypted block. With `verification`, the block is proven to open with that key as it is
// made (it decrypts to what was encrypted); `digest` gets the SHA-256 of the encrypted block.
// With `room`, the block stands that far inside the buffer, and the room around it is kept.
// Version 6 session keys, whose chunked form grows, go through a copy.
std::expected<void, BlockSealFailure> proton_encrypt_block_in_place(const SessionKey& session,
                                                                    Bytes& block,
                                                                    const SessionKey* verification,
                                                                    crypto::Digest256* digest,
                                                                    BlockRoom room = {});
// The block sealed as proton_encrypt_block_in_place seals it, and the encrypted signature
// proton_encrypt_signature makes of its plaintext by `signer` to `recipient`. A signature this
// folder makes itself takes the plaintext in the sealing's one pass; one the key store makes is
// made over the plaintext first.
std::expected<std::string, BlockSealFailure> proton_seal_signed_block_in_place(
    const SessionKey& session, Bytes& block, const SessionKey* verification,
    crypto::Digest256* digest, const UnlockedKey& signer, const UnlockedKey& recipient,
    BlockRoom room = {});
// One block's sealing (as proton_seal_signed_block_in_place seals it) shared by two threads: the
// reading of its plaintext before it is encrypted (the signature's digest, and `feed`, the
// caller's, given each piece in order and told of the last) and the encryption where it
// stands, which follows the reading a piece at a time. read() is for a second thread and may
// come late or never: whichever of read() and seal() comes to the reading first takes it, so
// seal() only ever waits for a reading that is running. Signatures the key store makes and
// version 6 session keys are sealed by seal() alone. The keys must outlive it.
class BlockSealing {
 public:
  using Feed = std::function<void(ByteView piece, bool last)>;
  BlockSealing(const SessionKey& session, const UnlockedKey& signer, const UnlockedKey& recipient,
               Feed feed = {});
  ~BlockSealing();
  BlockSealing(const BlockSealing&) = delete;
  BlockSealing& operator=(const BlockSealing&) = delete;

  // The reading over `plain`, the plaintext of the block seal() is given; false when seal()
  // took it first.
  bool read(ByteView plain);
  // The block sealed where it stands (with proton_encrypt_block_in_place's `verification`,
  // `digest` and `room`), and its encrypted signature.
  std::expected<std::string, BlockSealFailure> seal(Bytes& block, const SessionKey* verification,
                                                    crypto::Digest256* digest, BlockRoom room = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// The same sealing in five steps that may run on as many threads at once, each following the
// one before it a piece at a time, so that the block takes little more than its encryption,
// which can't be split: the plaintext read for the signature's digest; the modification
// detection code's SHA-1 over it; the plaintext given to `feed`; the encryption where it
// stands; the encrypted block's SHA-256 and its decryption with the verification key, whose code
// must match. It costs more CPU than BlockSealing, so it is for a pool with threads to spare.
// help() is for other threads and may come late or never: each caller takes the steps no one
// has taken yet, in that order, so a step only ever waits for steps that are running; seal()
// takes what is left and waits for the rest. Signatures the key store makes and version 6
// session keys are sealed by seal() alone. The keys and the buffer must outlive it.
// For BlockSealingInSteps: told once, on the thread of the first step, as soon as the block's
// encrypted signature is made, with the first `bytes` of the encrypted block, encrypted apart
// beforehand (both valid for the call only), so that a caller may send what depends on them
// while the rest of the block is sealed; or told with neither once the sealing has ended
// without that (it failed, or seal() sealed alone), when seal()'s result has all. A block whose
// encryption then writes other first bytes fails its sealing as corrupted.
struct BlockSealingEarly {
  std::size_t bytes = 0;
  std::function<void(const std::string* signature, ByteView first)> tell;
};
class BlockSealingInSteps {
 public:
  using Feed = BlockSealing::Feed;
  using Early = BlockSealingEarly;
  // `buffer` holds the plaintext as proton_encrypt_block_in_place takes it, inside `room`.
  BlockSealingInSteps(const SessionKey& session, const UnlockedKey& signer,
                      const UnlockedKey& recipient, Bytes& buffer, const SessionKey* verification,
                      BlockRoom room = {}, Feed feed = {}, Early early = {});
  ~BlockSealingInSteps();
  BlockSealingInSteps(const BlockSealingInSteps&) = delete;
  BlockSealingInSteps& operator=(const BlockSealingInSteps&) = delete;

  // Steps taken and done; false when none was left.
  bool help();
  // The first step alone (the signature, and with it the early word), when no one has taken a
  // step yet: for a caller that sees to the signatures of newer blocks before the other steps of
  // older ones. False when it was taken.
  bool sign();
  // The block sealed where it stands (proton_encrypt_block_in_place's `digest`), and its
  // encrypted signature.
  std::expected<std::string, BlockSealFailure> seal(crypto::Digest256* digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
std::expected<Packet, std::string> proton_make_signature(const UnlockedKey& signer, ByteView data);
std::expected<std::string, std::string> proton_sign_armored(const UnlockedKey& signer,
                                                            ByteView data);
std::expected<std::string, std::string> proton_encrypt_signature(const UnlockedKey& signer,
                                                                 const UnlockedKey& recipient,
                                                                 ByteView data);

// A detached signature (armored or binary packets) over `data` by one of the keys' primary keys
// or secret subkeys.
std::expected<void, std::string> proton_verify_detached(const KeyList& keys, ByteView data,
                                                        ByteView signature);
// A message decrypted without looking at signatures inside, then the detached signature checked
// over its plaintext.
std::expected<SecretBytes, std::string> proton_decrypt_and_verify(const KeyList& decryption,
                                                                  const KeyList& verification,
                                                                  ByteView signature,
                                                                  std::string_view armored);

// The fingerprints (key_hex) that may have made a signature checked with the keys: each key's
// primary key, then the secret subkeys of each key.
std::vector<std::string> signing_fingerprints(const KeyList& keys);

}  // namespace quillon::engine::cloud::protondrive
