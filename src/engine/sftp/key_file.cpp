#include "engine/sftp/key_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/local_path.hpp"
#include "core/options.hpp"
#include "core/server.hpp"
#include "core/unicode.hpp"
#include "engine/sftp/detail/ppk.hpp"
#include "engine/sftp/detail/ssh_wire.hpp"

namespace quillon::engine::sftp {

namespace {

using namespace detail;

// Key files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxKeyFileSize = 1 << 20;

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view trim_start(std::string_view s) {
  const auto first = s.find_first_not_of(kWhiteSpace);
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

// The cipher named by an OpenSSH private-key container, or nothing when the text holds no
// readable container.
std::optional<std::string> openssh_cipher(std::string_view text) {
  const auto begin = text.find(kOpensshBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto body = begin + kOpensshBegin.size();
  const auto end = text.find(kOpensshEnd, body);
  if (end == std::string_view::npos) return std::nullopt;
  const auto container = base64_decode(text.substr(body, end - body));
  if (!container) return std::nullopt;
  WireReader r(*container);
  const auto magic = r.raw(kOpensshMagic.size());
  if (!magic || as_text(*magic) != kOpensshMagic) return std::nullopt;
  const auto cipher = r.string();
  if (!cipher) return std::nullopt;
  return std::string(as_text(*cipher));
}

KeyError undecodable() {
  return {KeyErrorKind::invalid,
          "The key could not be decoded: the file is damaged or holds a key type that is not "
          "supported"};
}

// libssh would otherwise let OpenSSL ask for a PEM passphrase on the terminal.
int refuse_passphrase_prompt(const char*, char*, std::size_t, int, int, void*) { return -1; }

std::expected<PrivateKey, KeyError> import_with_libssh(const char* text,
                                                       std::optional<std::string_view> passphrase,
                                                       bool encrypted) {
  std::optional<SecretString> pass;
  if (passphrase) pass.emplace(*passphrase);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text, pass ? pass->c_str() : nullptr, refuse_passphrase_prompt,
                                    nullptr, &key) != SSH_OK) {
    ssh_key_free(key);
    if (encrypted && pass) {
      return std::unexpected(KeyError{KeyErrorKind::invalid, std::string(kKeyWrongPassphrase)});
    }
    return std::unexpected(undecodable());
  }
  return PrivateKey(key);
}

// Hands OpenSSL the passphrase, and refuses to ask for one on the terminal.
int pem_passphrase(char* buf, int size, int, void* userdata) {
  const auto* passphrase = static_cast<const std::optional<std::string_view>*>(userdata);
  if (!*passphrase || (*passphrase)->size() > static_cast<std::size_t>(size)) return -1;
  std::copy((*passphrase)->begin(), (*passphrase)->end(), buf);
  return static_cast<int>((*passphrase)->size());
}

// PEM keys (PKCS#1, SEC1, PKCS#8 plain or encrypted, the legacy PEM encryption) are read
// by OpenSSL. libssh imports RSA, ECDSA and DSA keys from PEM but keeps no public half for
// an Ed25519 key read that way, so Ed25519 keys go to it as an OpenSSH key and the others as
// unencrypted PKCS#8.
std::expected<PrivateKey, KeyError> import_pem(const SecretString& text,
                                               std::optional<std::string_view> passphrase,
                                               bool encrypted) {
  BIO* in = BIO_new_mem_buf(text.c_str(), static_cast<int>(text.size()));
  EVP_PKEY* pkey =
      in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, pem_passphrase, &passphrase) : nullptr;
  BIO_free(in);
  ERR_clear_error();
  if (pkey == nullptr) {
    if (encrypted && passphrase) {
      return std::unexpected(KeyError{KeyErrorKind::invalid, std::string(kKeyWrongPassphrase)});
    }
    return std::unexpected(undecodable());
  }

  std::optional<SecretString> converted;
  if (EVP_PKEY_get_id(pkey) == EVP_PKEY_ED25519) {
    SecretBytes secret(32);
    SecretBytes pub(32);
    std::size_t secret_size = secret.size();
    std::size_t pub_size = pub.size();
    if (EVP_PKEY_get_raw_private_key(pkey, secret.data(), &secret_size) == 1 &&
        EVP_PKEY_get_raw_public_key(pkey, pub.data(), &pub_size) == 1 && secret_size == 32 &&
        pub_size == 32) {
      SecretBytes blob;
      WireWriter(blob).string("ssh-ed25519");
      WireWriter(blob).string(pub);
      SecretBytes fields;
      WireWriter(fields).string(pub);
      secret.insert(secret.end(), pub.begin(), pub.end());
      WireWriter(fields).string(secret);
      converted = openssh_private_key_text("ssh-ed25519", blob, fields, "");
    }
  } else if (BIO* out = BIO_new(BIO_s_secmem())) {  // wiped when freed
    if (PEM_write_bio_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(out, &data);
      if (size > 0) converted.emplace(std::string_view(data, static_cast<std::size_t>(size)));
    }
    BIO_free(out);
  }
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  if (!converted) return std::unexpected(undecodable());
  return import_with_libssh(converted->c_str(), std::nullopt, false);
}

std::unexpected<KeyError> needs_passphrase() {
  return std::unexpected(
      KeyError{KeyErrorKind::needs_passphrase, std::string(kKeyNeedsPassphrase)});
}

}  // namespace

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  if (this != &other) {
    ssh_key_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

PrivateKey::~PrivateKey() { ssh_key_free(key_); }

std::string PrivateKey::type_name() const {
  const char* name = ssh_key_type_to_char(ssh_key_type(key_));
  return name != nullptr ? name : "";
}

bool PrivateKey::is_rsa() const { return ssh_key_type(key_) == SSH_KEYTYPE_RSA; }

std::string PrivateKey::public_key_base64() const {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key_, &b64) != SSH_OK || b64 == nullptr) return {};
  std::string out(b64);
  ssh_string_free_char(b64);
  return out;
}

std::string PrivateKey::public_key_line() const { return type_name() + " " + public_key_base64(); }

std::expected<SecretString, std::string> read_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::system_category().message(errno));
  struct stat st {};
  SecretBytes data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) <= kMaxKeyFileSize) {
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      secure_wipe(chunk, sizeof chunk);
      ::close(fd);
      return std::unexpected(std::system_category().message(error));
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
    if (data.size() > kMaxKeyFileSize) {
      secure_wipe(chunk, sizeof chunk);
      ::close(fd);
      return std::unexpected("The file is too large to be a key file");
    }
  }
  secure_wipe(chunk, sizeof chunk);
  ::close(fd);
  if (!core::is_valid_utf8(as_text(data)))
    return std::unexpected("The file is not valid UTF-8 text");
  return SecretString(as_text(data));
}

std::expected<PrivateKey, KeyError> decode_private_key(std::string_view text,
                                                       std::optional<std::string_view> passphrase) {
  std::string_view start = trim_start(text);
  if (start.starts_with(kUtf8Bom)) start = trim_start(start.substr(kUtf8Bom.size()));
  if (start.starts_with(kPpkPrefix)) {
    const auto openssh = ppk_to_openssh(start, passphrase);
    if (!openssh) return std::unexpected(openssh.error());
    return import_with_libssh(openssh->c_str(), std::nullopt, false);
  }

  const SecretString copy(text);  // libssh wants a NUL-terminated text
  if (const auto pos = text.find(kOpensshBegin); pos != std::string_view::npos) {
    const auto cipher = openssh_cipher(text.substr(pos));
    const bool encrypted = cipher && *cipher != "none";
    if (encrypted && !passphrase) return needs_passphrase();
    // libssh expects the armour at the very start.
    return import_with_libssh(copy.c_str() + pos, passphrase, encrypted);
  }
  if (text.find("-----BEGIN ") != std::string_view::npos &&
      text.find("PRIVATE KEY-----") != std::string_view::npos) {
    const bool encrypted = text.find("ENCRYPTED") != std::string_view::npos;
    if (encrypted && !passphrase) return needs_passphrase();
    return import_pem(copy, passphrase, encrypted);
  }
  return std::unexpected(
      KeyError{KeyErrorKind::invalid, "The file does not hold a private key in a known format"});
}

std::expected<PrivateKey, KeyError> load_private_key(const std::filesystem::path& path,
                                                     std::optional<std::string_view> passphrase) {
  const auto text = read_key_file(path);
  if (!text) return std::unexpected(KeyError{KeyErrorKind::unreadable, text.error()});
  return decode_private_key(text->view(), passphrase);
}

bool key_file_needs_passphrase(std::string_view text) {
  const std::string_view start = trim_start(text);
  if (start.starts_with(kPpkPrefix)) {
    std::string_view rest = start;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.starts_with("Encryption:") && line.find("none") == std::string_view::npos) {
        return true;
      }
    }
    return false;
  }
  if (text.find(kOpensshBegin) != std::string_view::npos) {
    const auto cipher = openssh_cipher(text);
    return cipher && *cipher != "none";
  }
  return text.find("ENCRYPTED") != std::string_view::npos;
}

std::vector<std::string> sftp_collect_key_files(const core::Credentials& credentials,
                                                const core::Options& options) {
  std::vector<std::string> list;
  const auto add = [&list](std::string_view entry) {
    entry = core::trim_unicode_whitespace(entry);
    if (!entry.empty() && std::find(list.begin(), list.end(), entry) == list.end()) {
      list.emplace_back(entry);
    }
  };
  if (credentials.logon_type == core::LogonType::KeyFile) add(credentials.key_file);
  const std::string option = core::options_get_string(options, core::OptionId::SftpKeyfiles);
  std::string_view keyfiles_option = option;
  while (!keyfiles_option.empty()) {
    const auto cut = keyfiles_option.find_first_of("|\n");
    add(keyfiles_option.substr(0, cut));
    keyfiles_option =
        cut == std::string_view::npos ? std::string_view{} : keyfiles_option.substr(cut + 1);
  }
  return list;
}

std::string passphrase_prompt_message(std::string_view entry,
                                      const std::optional<std::string>& pending_error) {
  std::string ask = fmt::format("Enter the passphrase for the key file {}", entry);
  if (!pending_error) return ask;
  return fmt::format("{}\n{}", *pending_error, ask);
}

KeyFileAttempt::KeyFileAttempt(std::string entry, LogFn log)
    : entry_(std::move(entry)), path_(core::expand_local_path(entry_)), log_(std::move(log)) {}

KeyAttemptStep KeyFileAttempt::start() {
  auto text = read_key_file(path_);
  if (!text) {
    log_(fmt::format("Could not read the key file {}: {}", entry_, text.error()));
    return KeyAttemptSkip{};
  }
  text_ = std::move(*text);
  if (key_file_needs_passphrase(text_.view())) return KeyAttemptAsk{};
  return decode();
}

KeyAttemptStep KeyFileAttempt::passphrase_given(SecretString passphrase) {
  passphrase_ = std::move(passphrase);
  return decode();
}

KeyAttemptStep KeyFileAttempt::decode() {
  std::optional<std::string_view> passphrase;
  if (passphrase_) passphrase = passphrase_->view();
  auto key = decode_private_key(text_.view(), passphrase);
  if (key) return std::move(*key);
  const KeyError& error = key.error();
  if (error.kind == KeyErrorKind::needs_passphrase && !passphrase_) return KeyAttemptAsk{};
  if (passphrase_ && retries_ < 3) {
    ++retries_;
    pending_error_ = fmt::format("Could not unlock the key file {}: {}", entry_, error.message);
    log_(*pending_error_);
    return KeyAttemptAsk{};
  }
  log_(fmt::format("Could not load the key file {}: {}", entry_, error.message));
  return KeyAttemptSkip{};
}

}  // namespace quillon::engine::sftp
