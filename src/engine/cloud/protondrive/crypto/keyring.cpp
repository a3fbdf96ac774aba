#include "engine/cloud/protondrive/crypto/keyring.hpp"

#include <fcntl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <unistd.h>

#include <ctime>
#include <utility>

#include "core/unicode.hpp"

namespace quillon::engine::cloud::protondrive {
namespace {

// librnp's log goes to /dev/null: its lines name keys and files, which have no place on stderr.
// librnp owns the descriptor it is given (it closes it with the ffi), so every ffi gets its own:
// a shared one would be closed by the first ffi destroyed, and the next destroy would close
// whatever descriptor took its number since.
void silence_log(rnp_ffi_t ffi) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (rnp_ffi_set_log_fd(ffi, fd) != RNP_SUCCESS) ::close(fd);
}

std::string rnp_text(rnp_result_t result) { return rnp_result_to_string(result); }

struct Ffi {
  rnp_ffi_t ffi = nullptr;
  Ffi() {
    if (rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS) ffi = nullptr;
    if (ffi != nullptr) silence_log(ffi);
  }
  ~Ffi() {
    if (ffi) rnp_ffi_destroy(ffi);
  }
  Ffi(const Ffi&) = delete;
  Ffi& operator=(const Ffi&) = delete;
};

struct Input {
  rnp_input_t in = nullptr;
  explicit Input(ByteView bytes) {
    // librnp's memory input refuses zero bytes, yet empty data gets signed and checked (an empty
    // file's manifest): that input reads from a source that is at its end at once.
    const rnp_result_t made = bytes.empty()
                                  ? rnp_input_from_callback(&in, read_nothing, nullptr, nullptr)
                                  : rnp_input_from_memory(&in, bytes.data(), bytes.size(), false);
    if (made != RNP_SUCCESS) in = nullptr;
  }
  static bool read_nothing(void*, void*, size_t, size_t* read) {
    *read = 0;
    return true;
  }
  ~Input() {
    if (in) rnp_input_destroy(in);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
};

struct Output {
  rnp_output_t out = nullptr;
  explicit Output(bool null = false) {
    const rnp_result_t made = null ? rnp_output_to_null(&out) : rnp_output_to_memory(&out, 0);
    if (made != RNP_SUCCESS) out = nullptr;
  }
  ~Output() {
    if (out) rnp_output_destroy(out);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ByteView bytes() const {
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    if (rnp_output_memory_get_buf(out, &buf, &len, false) != RNP_SUCCESS) return {};
    return {buf, len};
  }
  // Wipes what librnp holds once the caller has its copy.
  void wipe() {
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    if (rnp_output_memory_get_buf(out, &buf, &len, false) == RNP_SUCCESS && buf) {
      rnp_buffer_clear(buf, len);
    }
  }
};

struct Key {
  rnp_key_handle_t key = nullptr;
  Key() = default;
  ~Key() {
    if (key) rnp_key_handle_destroy(key);
  }
  Key(Key&& other) noexcept : key(std::exchange(other.key, nullptr)) {}
  Key& operator=(const Key&) = delete;
};

std::string take_string(char* text) {
  std::string out = text ? text : "";
  if (text) rnp_buffer_destroy(text);
  return out;
}

// Every key the store holds: primary keys first as librnp lists them, each with its subkeys.
std::vector<Key> all_keys(rnp_ffi_t ffi) {
  std::vector<Key> out;
  rnp_identifier_iterator_t it = nullptr;
  if (rnp_identifier_iterator_create(ffi, &it, "fingerprint") != RNP_SUCCESS) return out;
  const char* id = nullptr;
  while (rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id != nullptr) {
    Key key;
    if (rnp_locate_key(ffi, "fingerprint", id, &key.key) == RNP_SUCCESS && key.key) {
      out.push_back(std::move(key));
    }
  }
  rnp_identifier_iterator_destroy(it);
  return out;
}

bool is_primary(rnp_key_handle_t key) {
  bool primary = false;
  return rnp_key_is_primary(key, &primary) == RNP_SUCCESS && primary;
}

bool has_secret(rnp_key_handle_t key) {
  bool secret = false;
  return rnp_key_have_secret(key, &secret) == RNP_SUCCESS && secret;
}

std::string fingerprint_of(rnp_key_handle_t key) {
  char* fpr = nullptr;
  if (rnp_key_get_fprint(key, &fpr) != RNP_SUCCESS) return {};
  return take_string(fpr);
}

// The fingerprints of the primary key the store holds and of its subkeys.
std::vector<std::string> packet_fingerprints(rnp_ffi_t ffi, const std::string& primary) {
  std::vector<std::string> out;
  Key key;
  if (rnp_locate_key(ffi, "fingerprint", primary.c_str(), &key.key) != RNP_SUCCESS || !key.key) {
    return out;
  }
  out.push_back(primary);
  std::size_t count = 0;
  if (rnp_key_get_subkey_count(key.key, &count) != RNP_SUCCESS) return out;
  for (std::size_t i = 0; i < count; ++i) {
    Key sub;
    if (rnp_key_get_subkey_at(key.key, i, &sub.key) == RNP_SUCCESS && sub.key) {
      out.push_back(fingerprint_of(sub.key));
    }
  }
  return out;
}

// The passphrase as librnp takes it: NUL-terminated, so one holding NUL is refused.
std::optional<SecretString> passphrase_text(ByteView passphrase) {
  for (const std::uint8_t b : passphrase) {
    if (b == 0) return std::nullopt;
  }
  return SecretString(crypto::text_of(passphrase));
}

bool begins_with_armor(std::string_view text, std::string_view header) {
  return core::trim_unicode_whitespace(text).starts_with(header);
}

}  // namespace

std::expected<std::string, std::string> pgp_armor(ByteView bytes, std::string_view type) {
  Input in(bytes);
  Output out;
  if (!in.in || !out.out) return std::unexpected("out of memory");
  const std::string kind(type);
  if (const rnp_result_t r = rnp_enarmor(in.in, out.out, kind.c_str()); r != RNP_SUCCESS) {
    return std::unexpected(rnp_text(r));
  }
  const ByteView armored = out.bytes();
  std::string text(crypto::text_of(armored));
  if (!text.ends_with('\n')) text.push_back('\n');
  out.wipe();
  return text;
}

std::expected<Bytes, std::string> pgp_dearmor(std::string_view text) {
  Input in(crypto::bytes_of(text));
  Output out;
  if (!in.in || !out.out) return std::unexpected("out of memory");
  if (const rnp_result_t r = rnp_dearmor(in.in, out.out); r != RNP_SUCCESS) {
    return std::unexpected(rnp_text(r));
  }
  const ByteView content = out.bytes();
  Bytes bytes(content.begin(), content.end());
  out.wipe();
  return bytes;
}

std::expected<SecretBytes, UnprotectFailure> pgp_unprotect_key(std::string_view armored,
                                                               ByteView passphrase) {
  if (!begins_with_armor(armored, "-----BEGIN PGP PRIVATE KEY BLOCK-----")) {
    return std::unexpected(UnprotectFailure{"the text isn't an armored private key", false});
  }
  Ffi ffi;
  Input in(crypto::bytes_of(armored));
  if (!ffi.ffi || !in.in) return std::unexpected(UnprotectFailure{"out of memory", false});
  if (const rnp_result_t r = rnp_import_keys(
          ffi.ffi, in.in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr);
      r != RNP_SUCCESS) {
    return std::unexpected(UnprotectFailure{rnp_text(r), false});
  }
  std::vector<Key> keys = all_keys(ffi.ffi);
  const Key* primary = nullptr;
  for (const Key& key : keys) {
    if (is_primary(key.key) && has_secret(key.key)) {
      primary = &key;
      break;
    }
  }
  if (primary == nullptr) {
    return std::unexpected(UnprotectFailure{"the block holds no secret key", false});
  }
  const auto text = passphrase_text(passphrase);
  for (const Key& key : keys) {
    if (!has_secret(key.key)) continue;
    bool is_protected = false;
    if (rnp_key_is_protected(key.key, &is_protected) != RNP_SUCCESS) {
      return std::unexpected(UnprotectFailure{"the key's protection can't be read", true});
    }
    if (!is_protected) continue;
    if (!text || rnp_key_unprotect(key.key, text->c_str()) != RNP_SUCCESS) {
      return std::unexpected(UnprotectFailure{"wrong passphrase", true});
    }
  }
  Output out;
  if (!out.out) return std::unexpected(UnprotectFailure{"out of memory", false});
  if (const rnp_result_t r =
          rnp_key_export(primary->key, out.out, RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS);
      r != RNP_SUCCESS) {
    return std::unexpected(UnprotectFailure{rnp_text(r), false});
  }
  const ByteView packets = out.bytes();
  SecretBytes result(packets.begin(), packets.end());
  out.wipe();
  return result;
}

std::expected<std::string, ProtectFailure> pgp_protect_key(ByteView packets, ByteView passphrase) {
  auto locking = [](std::string detail) {
    return std::unexpected(ProtectFailure{false, std::move(detail)});
  };
  const auto text = passphrase_text(passphrase);
  if (!text) return locking("the passphrase holds a NUL character");
  Ffi ffi;
  Input in(packets);
  if (!ffi.ffi || !in.in) return locking("out of memory");
  if (const rnp_result_t r = rnp_import_keys(
          ffi.ffi, in.in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr);
      r != RNP_SUCCESS) {
    return locking(rnp_text(r));
  }
  std::vector<Key> keys = all_keys(ffi.ffi);
  const Key* primary = nullptr;
  for (const Key& key : keys) {
    if (!has_secret(key.key)) continue;
    if (primary == nullptr && is_primary(key.key)) primary = &key;
    if (const rnp_result_t r =
            rnp_key_protect(key.key, text->c_str(), "AES256", "CFB", "SHA256", 65536);
        r != RNP_SUCCESS) {
      return locking(rnp_text(r));
    }
  }
  if (primary == nullptr) return locking("the key has no secret primary key");
  Output out;
  if (!out.out) return std::unexpected(ProtectFailure{true, "out of memory"});
  if (const rnp_result_t r =
          rnp_key_export(primary->key, out.out,
                         RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS);
      r != RNP_SUCCESS) {
    return std::unexpected(ProtectFailure{true, rnp_text(r)});
  }
  std::string armored(crypto::text_of(out.bytes()));
  if (!armored.ends_with('\n')) armored.push_back('\n');
  return armored;
}

std::expected<std::string, CleartextFailure> pgp_verify_cleartext(std::string_view message,
                                                                  std::string_view armored_key) {
  using Step = CleartextFailure::Step;
  // Read against an empty store first, so that a message that can't be read says so whatever
  // the key.
  {
    Ffi empty;
    Input in(crypto::bytes_of(message));
    Output out(true);
    rnp_op_verify_t op = nullptr;
    if (!empty.ffi || !in.in || !out.out ||
        rnp_op_verify_create(&op, empty.ffi, in.in, out.out) != RNP_SUCCESS) {
      return std::unexpected(CleartextFailure{Step::Message, "out of memory"});
    }
    const rnp_result_t r = rnp_op_verify_execute(op);
    std::size_t count = 0;
    rnp_op_verify_get_signature_count(op, &count);
    rnp_op_verify_destroy(op);
    if (count == 0) {
      return std::unexpected(CleartextFailure{
          Step::Message, r == RNP_SUCCESS ? std::string("it holds no signature") : rnp_text(r)});
    }
  }
  Ffi ffi;
  Input key_in(crypto::bytes_of(armored_key));
  if (!ffi.ffi || !key_in.in) return std::unexpected(CleartextFailure{Step::Key, "out of memory"});
  if (const rnp_result_t r =
          rnp_import_keys(ffi.ffi, key_in.in, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr);
      r != RNP_SUCCESS) {
    return std::unexpected(CleartextFailure{Step::Key, rnp_text(r)});
  }
  if (all_keys(ffi.ffi).empty()) {
    return std::unexpected(CleartextFailure{Step::Key, "the block holds no key"});
  }
  Input in(crypto::bytes_of(message));
  Output out;
  rnp_op_verify_t op = nullptr;
  if (!in.in || !out.out || rnp_op_verify_create(&op, ffi.ffi, in.in, out.out) != RNP_SUCCESS) {
    return std::unexpected(CleartextFailure{Step::Signature, "out of memory"});
  }
  rnp_op_verify_execute(op);
  std::size_t count = 0;
  rnp_op_verify_get_signature_count(op, &count);
  bool verified = false;
  for (std::size_t i = 0; i < count && !verified; ++i) {
    rnp_op_verify_signature_t sig = nullptr;
    if (rnp_op_verify_get_signature_at(op, i, &sig) == RNP_SUCCESS && sig &&
        rnp_op_verify_signature_get_status(sig) == RNP_SUCCESS) {
      verified = true;
    }
  }
  rnp_op_verify_destroy(op);
  if (!verified) return std::unexpected(CleartextFailure{Step::Signature, "no signature verifies"});
  return std::string(crypto::text_of(out.bytes()));
}

std::expected<std::shared_ptr<Keyring>, std::string> Keyring::create() {
  std::shared_ptr<Keyring> ring(new Keyring());
  if (rnp_ffi_create(&ring->ffi_, "GPG", "GPG") != RNP_SUCCESS) {
    ring->ffi_ = nullptr;
    return std::unexpected("the OpenPGP key store can't be made");
  }
  silence_log(ring->ffi_);
  return ring;
}

Keyring::~Keyring() {
  if (ffi_) rnp_ffi_destroy(ffi_);
}

std::expected<void, std::string> Keyring::add(const UnlockedKey& key) {
  std::lock_guard lock(mutex_);
  Input in(key.packets);
  if (!in.in) return std::unexpected("out of memory");
  if (const rnp_result_t r = rnp_import_keys(
          ffi_, in.in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr);
      r != RNP_SUCCESS) {
    return std::unexpected(rnp_text(r));
  }
  const std::string primary = key_hex(key.primary.fingerprint);
  ++held_[primary];
  std::map<std::string, std::uint64_t, std::less<>> validity;
  for (const std::string& fingerprint : packet_fingerprints(ffi_, primary)) {
    Key handle;
    std::uint64_t till = 0;
    if (rnp_locate_key(ffi_, "fingerprint", fingerprint.c_str(), &handle.key) == RNP_SUCCESS &&
        handle.key && rnp_key_valid_till64(handle.key, &till) == RNP_SUCCESS) {
      validity[fingerprint] = till;
    }
  }
  std::unique_lock write(validity_mutex_);
  for (auto& [fingerprint, till] : validity) valid_till_[fingerprint] = till;
  return {};
}

std::optional<std::uint64_t> Keyring::valid_till(const std::string& fingerprint) const {
  std::shared_lock read(validity_mutex_);
  const auto found = valid_till_.find(fingerprint);
  if (found == valid_till_.end()) return std::nullopt;
  return found->second;
}

void Keyring::release(const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(fingerprint);
  if (found == held_.end() || --found->second > 0) return;
  held_.erase(found);
  {
    std::unique_lock write(validity_mutex_);
    for (const std::string& packet : packet_fingerprints(ffi_, fingerprint)) {
      valid_till_.erase(packet);
    }
  }
  Key key;
  if (rnp_locate_key(ffi_, "fingerprint", fingerprint.c_str(), &key.key) == RNP_SUCCESS &&
      key.key) {
    rnp_key_remove(key.key, RNP_KEY_REMOVE_PUBLIC | RNP_KEY_REMOVE_SECRET | RNP_KEY_REMOVE_SUBKEYS);
  }
}

std::expected<Bytes, std::string> Keyring::sign(const UnlockedKey& key, ByteView data) {
  std::lock_guard lock(mutex_);
  Key handle;
  const std::string fpr = key_hex(key.primary.fingerprint);
  if (rnp_locate_key(ffi_, "fingerprint", fpr.c_str(), &handle.key) != RNP_SUCCESS || !handle.key) {
    return std::unexpected("the signing key isn't in the key store");
  }
  Input in(data);
  Output out;
  rnp_op_sign_t op = nullptr;
  if (!in.in || !out.out) return std::unexpected("out of memory");
  rnp_result_t r = rnp_op_sign_detached_create(&op, ffi_, in.in, out.out);
  if (r == RNP_SUCCESS) r = rnp_op_sign_add_signature(op, handle.key, nullptr);
  if (r == RNP_SUCCESS) r = rnp_op_sign_set_hash(op, "SHA256");
  if (r == RNP_SUCCESS) r = rnp_op_sign_set_armor(op, false);
  if (r == RNP_SUCCESS) {
    r = rnp_op_sign_set_creation_time(op, static_cast<std::uint32_t>(std::time(nullptr)));
  }
  if (r == RNP_SUCCESS) r = rnp_op_sign_execute(op);
  if (op) rnp_op_sign_destroy(op);
  if (r != RNP_SUCCESS) return std::unexpected(rnp_text(r));
  const ByteView signature = out.bytes();
  return Bytes(signature.begin(), signature.end());
}

std::expected<bool, std::string> Keyring::verify_message(const std::vector<std::string>& allowed,
                                                         ByteView message) {
  return verify(allowed, message, nullptr);
}

std::expected<bool, std::string> Keyring::verify_detached(const std::vector<std::string>& allowed,
                                                          ByteView data, ByteView signature) {
  return verify(allowed, signature, &data);
}

std::expected<bool, std::string> Keyring::verify(const std::vector<std::string>& allowed,
                                                 ByteView input, const ByteView* detached_data) {
  std::lock_guard lock(mutex_);
  Input in(input);
  std::optional<Input> data;
  if (detached_data) data.emplace(*detached_data);
  Output out(true);
  if (!in.in || !out.out || (data && !data->in)) return std::unexpected("out of memory");
  rnp_op_verify_t op = nullptr;
  const rnp_result_t made = detached_data
                                ? rnp_op_verify_detached_create(&op, ffi_, data->in, in.in)
                                : rnp_op_verify_create(&op, ffi_, in.in, out.out);
  if (made != RNP_SUCCESS) return std::unexpected(rnp_text(made));
  const rnp_result_t r = rnp_op_verify_execute(op);
  std::size_t count = 0;
  rnp_op_verify_get_signature_count(op, &count);
  bool verified = false;
  for (std::size_t i = 0; i < count && !verified; ++i) {
    rnp_op_verify_signature_t sig = nullptr;
    if (rnp_op_verify_get_signature_at(op, i, &sig) != RNP_SUCCESS || !sig) continue;
    if (rnp_op_verify_signature_get_status(sig) != RNP_SUCCESS) continue;
    Key key;
    if (rnp_op_verify_signature_get_key(sig, &key.key) != RNP_SUCCESS || !key.key) continue;
    const std::string fpr = fingerprint_of(key.key);
    for (const std::string& wanted : allowed) {
      if (wanted == fpr) verified = true;
    }
  }
  rnp_op_verify_destroy(op);
  if (!verified && count == 0 && r != RNP_SUCCESS && r != RNP_ERROR_SIGNATURE_INVALID) {
    return std::unexpected(rnp_text(r));
  }
  return verified;
}

}  // namespace quillon::engine::cloud::protondrive
