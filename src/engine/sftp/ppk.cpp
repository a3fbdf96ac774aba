// PuTTY private-key files, format versions 2 and 3.
//
// A file is a list of "Name: value" lines in a fixed order: the header line with the
// format version and key algorithm, Encryption ("none" or "aes256-cbc"), Comment, the
// public-key blob in Base64 (Public-Lines), for an encrypted version 3 file the Argon2
// parameters, the private-key blob in Base64 (Private-Lines), and Private-MAC.
//
// Version 2: the AES key is SHA-1(0x00000000 || passphrase) || SHA-1(0x00000001 ||
// passphrase), cut to 32 bytes, with an all-zero IV; the MAC is HMAC-SHA-1 keyed with
// SHA-1("putty-private-key-file-mac-key" || passphrase), the passphrase being empty for an
// unencrypted file.
// Version 3: Argon2 (id, i or d) turns the passphrase into 80 bytes: AES key (32), IV (16)
// and MAC key (32); an unencrypted file has an empty MAC key. The MAC is HMAC-SHA-256.
// Both MACs cover, as SSH strings: algorithm, encryption, comment, public blob and the
// decrypted private blob with its padding.
#include "engine/sftp/detail/ppk.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <charconv>

#include "engine/crypto/digest.hpp"
#include "engine/sftp/detail/ssh_wire.hpp"

namespace quillon::engine::sftp::detail {
namespace {

using ByteSpan = std::span<const std::uint8_t>;

KeyError invalid(std::string message) { return {KeyErrorKind::invalid, std::move(message)}; }
KeyError damaged() { return invalid(std::string(kKeyDamaged)); }

// Hands out the file's lines one by one, without their line ends.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const auto nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_ = nl == std::string_view::npos ? std::string_view{} : rest_.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  // The value of the next line, which must be "name: value".
  std::optional<std::string_view> field(std::string_view name) {
    auto line = next();
    if (!line || !line->starts_with(name)) return std::nullopt;
    std::string_view value = line->substr(name.size());
    if (!value.starts_with(':')) return std::nullopt;
    value.remove_prefix(1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    return value;
  }

  std::optional<std::uint32_t> number_field(std::string_view name) {
    const auto value = field(name);
    if (!value) return std::nullopt;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc{} || end != value->data() + value->size() || value->empty()) {
      return std::nullopt;
    }
    return n;
  }

  // A "name: count" line followed by that many lines of Base64.
  std::optional<SecretBytes> base64_block(std::string_view name) {
    const auto count = number_field(name);
    if (!count) return std::nullopt;
    SecretBytes joined;
    for (std::uint32_t i = 0; i < *count; ++i) {
      const auto line = next();
      if (!line) return std::nullopt;
      joined.insert(joined.end(), line->begin(), line->end());
    }
    return base64_decode(as_text(joined));
  }

 private:
  std::string_view rest_;
};

SecretBytes sha1(std::initializer_list<ByteSpan> parts) {
  crypto::Digest digest(crypto::DigestAlgorithm::Sha1);
  for (const ByteSpan part : parts) digest.update(part);
  SecretBytes out(digest.size());
  if (!digest.finish_to(out)) out.clear();
  return out;
}

struct PpkSecrets {
  SecretBytes cipher_key;  // 32 bytes, empty when unencrypted
  SecretBytes iv;          // 16 bytes
  SecretBytes mac_key;
};

PpkSecrets derive_v2(bool encrypted, std::string_view passphrase) {
  PpkSecrets s;
  const ByteSpan pass = as_bytes(encrypted ? passphrase : std::string_view{});
  if (encrypted) {
    static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
    static constexpr std::uint8_t kOne[4] = {0, 0, 0, 1};
    s.cipher_key = sha1({kZero, pass});
    const SecretBytes second = sha1({kOne, pass});
    s.cipher_key.insert(s.cipher_key.end(), second.begin(), second.end());
    s.cipher_key.resize(32);
    s.iv.assign(16, 0);
  }
  s.mac_key = sha1({as_bytes("putty-private-key-file-mac-key"), pass});
  return s;
}

struct Argon2Params {
  std::string_view flavour;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t parallelism = 0;
  SecretBytes salt;
};

// libargon2's variant for the file's Argon2 flavour, with the parameters checked against
// what it can compute (any of the three flavours, any number of lanes).
std::expected<argon2_type, KeyError> argon2_algorithm(const Argon2Params& p) {
  argon2_type type;
  if (p.flavour == "Argon2id") {
    type = Argon2_id;
  } else if (p.flavour == "Argon2i") {
    type = Argon2_i;
  } else if (p.flavour == "Argon2d") {
    type = Argon2_d;
  } else {
    return std::unexpected(damaged());
  }
  if (p.parallelism < ARGON2_MIN_LANES || p.parallelism > ARGON2_MAX_LANES ||
      p.salt.size() < ARGON2_MIN_SALT_LENGTH || p.passes < ARGON2_MIN_TIME ||
      p.memory_kib < 2 * ARGON2_SYNC_POINTS * p.parallelism) {
    return std::unexpected(invalid(
        fmt::format("The key file's Argon2 parameters are not supported (memory {} KiB, passes {}, "
                    "parallelism {}, salt of {} bytes)",
                    p.memory_kib, p.passes, p.parallelism, p.salt.size())));
  }
  return type;
}

std::expected<PpkSecrets, KeyError> derive_v3(std::string_view passphrase, const Argon2Params& p,
                                              argon2_type type) {
  SecretBytes out(80);
  const int rc = argon2_hash(p.passes, p.memory_kib, p.parallelism, passphrase.data(),
                             passphrase.size(), p.salt.data(), p.salt.size(), out.data(),
                             out.size(), nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) {
    return std::unexpected(invalid(
        rc == ARGON2_MEMORY_ALLOCATION_ERROR
            ? std::string("Not enough memory to derive the key file's key")
            : fmt::format("Could not derive the key file's key: {}", argon2_error_message(rc))));
  }
  PpkSecrets s;
  s.cipher_key.assign(out.begin(), out.begin() + 32);
  s.iv.assign(out.begin() + 32, out.begin() + 48);
  s.mac_key.assign(out.begin() + 48, out.end());
  return s;
}

std::optional<SecretBytes> aes256_cbc_decrypt(ByteSpan data, const PpkSecrets& s) {
  if (data.empty() || data.size() % 16 != 0) return std::nullopt;
  SecretBytes out(data.size() + 16);
  int n1 = 0;
  int n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, s.cipher_key.data(), s.iv.data()) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// Re-encodes the key as an unencrypted OpenSSH private key. PuTTY keeps the public values in
// the public blob and only the secret ones in the private blob; OpenSSH wants both in its
// private section, in its own order.
std::expected<SecretString, KeyError> to_openssh(std::string_view algorithm, ByteSpan public_blob,
                                                 ByteSpan private_blob, std::string_view comment) {
  WireReader pub(public_blob);
  WireReader priv(private_blob);
  const auto name = pub.string();
  if (!name || as_text(*name) != algorithm) return std::unexpected(damaged());

  SecretBytes fields;
  WireWriter w(fields);
  // Copies the next n strings of a reader (SSH strings and mpints alike).
  const auto copy = [&w](WireReader& r, int n) {
    for (int i = 0; i < n; ++i) {
      const auto s = r.string();
      if (!s) return false;
      w.string(*s);
    }
    return true;
  };

  bool ok = false;
  if (algorithm == "ssh-rsa") {
    const auto e = pub.string();
    const auto n = pub.string();
    const auto d = priv.string();
    const auto p = priv.string();
    const auto q = priv.string();
    const auto iqmp = priv.string();
    ok = e && n && d && p && q && iqmp;
    if (ok) {
      for (const auto& s : {*n, *e, *d, *iqmp, *p, *q}) w.string(s);
    }
  } else if (algorithm == "ssh-dss") {
    ok = copy(pub, 4) && copy(priv, 1);  // p, q, g, y; x
  } else if (algorithm.starts_with("ecdsa-sha2-")) {
    ok = copy(pub, 2) && copy(priv, 1);  // curve, point; scalar
  } else if (algorithm == "ssh-ed25519") {
    const auto pk = pub.string();
    const auto sk = priv.string();
    ok = pk && sk && pk->size() == 32 && sk->size() == 32;
    if (ok) {
      w.string(*pk);
      SecretBytes full(sk->begin(), sk->end());
      full.insert(full.end(), pk->begin(), pk->end());
      w.string(full);
    }
  } else {
    return std::unexpected(invalid(fmt::format("Keys of type {} are not supported", algorithm)));
  }
  if (!ok) return std::unexpected(damaged());
  return openssh_private_key_text(algorithm, public_blob, fields, comment);
}

}  // namespace

std::expected<SecretString, KeyError> ppk_to_openssh(std::string_view text,
                                                     std::optional<std::string_view> passphrase) {
  LineCursor lines(text);
  const auto header = lines.next();
  if (!header || !header->starts_with(kPpkPrefix)) return std::unexpected(damaged());
  const std::string_view rest = header->substr(kPpkPrefix.size());
  const auto colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::unexpected(damaged());
  const std::string_view version = rest.substr(0, colon);
  const std::string_view algorithm = rest.substr(colon + 2);
  if (version != "2" && version != "3") {
    return std::unexpected(
        invalid(fmt::format("PuTTY key files of format version {} are not supported", version)));
  }
  const bool v3 = version == "3";

  const auto encryption = lines.field("Encryption");
  if (!encryption) return std::unexpected(damaged());
  const bool encrypted = *encryption != "none";
  if (encrypted && *encryption != "aes256-cbc") {
    return std::unexpected(
        invalid(fmt::format("The key file's encryption {} is not supported", *encryption)));
  }
  const auto comment = lines.field("Comment");
  if (!comment) return std::unexpected(damaged());
  const auto public_blob = lines.base64_block("Public-Lines");
  if (!public_blob) return std::unexpected(damaged());

  Argon2Params argon2;
  argon2_type argon2_alg = Argon2_id;
  if (v3 && encrypted) {
    const auto flavour = lines.field("Key-Derivation");
    const auto memory = lines.number_field("Argon2-Memory");
    const auto passes = lines.number_field("Argon2-Passes");
    const auto parallelism = lines.number_field("Argon2-Parallelism");
    const auto salt_hex = lines.field("Argon2-Salt");
    if (!flavour || !memory || !passes || !parallelism || !salt_hex || salt_hex->size() < 2) {
      return std::unexpected(damaged());
    }
    argon2 = {*flavour, *memory, *passes, *parallelism, SecretBytes(salt_hex->size() / 2)};
    std::size_t salt_length = 0;
    if (sodium_hex2bin(argon2.salt.data(), argon2.salt.size(), salt_hex->data(), salt_hex->size(),
                       nullptr, &salt_length, nullptr) != 0 ||
        salt_length * 2 != salt_hex->size()) {
      return std::unexpected(damaged());
    }
    const auto alg = argon2_algorithm(argon2);
    if (!alg) return std::unexpected(alg.error());
    argon2_alg = *alg;
  }

  const auto private_blob = lines.base64_block("Private-Lines");
  const auto mac_hex = lines.field("Private-MAC");
  if (!private_blob || !mac_hex) return std::unexpected(damaged());
  const std::size_t mac_size = v3 ? 32 : 20;
  SecretBytes mac(mac_size);
  std::size_t mac_length = 0;
  if (mac_hex->size() != mac_size * 2 ||
      sodium_hex2bin(mac.data(), mac.size(), mac_hex->data(), mac_hex->size(), nullptr, &mac_length,
                     nullptr) != 0 ||
      mac_length != mac_size) {
    return std::unexpected(damaged());
  }

  if (encrypted && !passphrase) {
    return std::unexpected(
        KeyError{KeyErrorKind::needs_passphrase, std::string(kKeyNeedsPassphrase)});
  }
  const std::string_view pass = encrypted ? *passphrase : std::string_view{};

  PpkSecrets secrets;
  if (v3) {
    if (encrypted) {
      auto derived = derive_v3(pass, argon2, argon2_alg);
      if (!derived) return std::unexpected(std::move(derived.error()));
      secrets = std::move(*derived);
    }
  } else {
    secrets = derive_v2(encrypted, pass);
  }

  SecretBytes plain;
  if (encrypted) {
    auto decrypted = aes256_cbc_decrypt(*private_blob, secrets);
    if (!decrypted) return std::unexpected(damaged());
    plain = std::move(*decrypted);
  } else {
    plain = *private_blob;
  }

  SecretBytes mac_data;
  WireWriter m(mac_data);
  m.string(algorithm);
  m.string(*encryption);
  m.string(*comment);
  m.string(*public_blob);
  m.string(plain);
  crypto::Hmac hmac(v3 ? crypto::DigestAlgorithm::Sha256 : crypto::DigestAlgorithm::Sha1,
                    secrets.mac_key);
  SecretBytes expected(crypto::digest_size(hmac.algorithm()));
  if (!hmac.update(mac_data).finish_to(expected) || expected.size() != mac_size ||
      !crypto::constant_time_equal(expected, mac)) {
    return std::unexpected(encrypted ? invalid(std::string(kKeyWrongPassphrase))
                                     : invalid("The key file is damaged: its MAC does not match"));
  }

  return to_openssh(algorithm, *public_blob, plain, *comment);
}

}  // namespace quillon::engine::sftp::detail
