#pragma once
// SSH private key files for the public-key sign-in: the list of key files of a sign-in,
// reading and decoding one file (OpenSSH, PEM and PKCS#8 through libssh, PuTTY .ppk files
// through our own decoder), the passphrase decision and the retry rules of one attempt.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/secret.hpp"

struct ssh_key_struct;  // libssh's key; ssh_key is a pointer to it

namespace quillon::core {
struct Credentials;
class Options;
}  // namespace quillon::core

namespace quillon::engine::sftp {

// A decoded private key. Owns libssh's ssh_key and frees it (libssh wipes the key material).
class PrivateKey {
 public:
  explicit PrivateKey(ssh_key_struct* key) noexcept : key_(key) {}
  PrivateKey(PrivateKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  // The ssh_key to sign with; stays owned by this object.
  ssh_key_struct* get() const { return key_; }
  // The SSH key type name: "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string type_name() const;
  bool is_rsa() const;
  // The Base64 form of the public-key blob.
  std::string public_key_base64() const;
  // The public key as one authorized_keys line without comment: type name, blank, Base64.
  std::string public_key_line() const;

 private:
  ssh_key_struct* key_;
};

enum class KeyErrorKind : std::uint8_t {
  unreadable,        // the file could not be read (load_private_key only)
  needs_passphrase,  // the key is encrypted and no passphrase was given
  invalid,           // anything else: wrong passphrase, damaged file, unsupported key
};

struct KeyError {
  KeyErrorKind kind;
  std::string message;  // a display text, without the key file's name
};

// Reads a whole key file as UTF-8 text. The error is the system's error text (or a text
// saying the file is not UTF-8 or too large for a key file).
std::expected<SecretString, std::string> read_key_file(const std::filesystem::path& path);

// Decodes a private key from the text of a key file. Without a passphrase, an encrypted key
// gives the error kind needs_passphrase; a passphrase given for an unencrypted key is ignored.
std::expected<PrivateKey, KeyError> decode_private_key(std::string_view text,
                                                       std::optional<std::string_view> passphrase);

// read_key_file and decode_private_key in one.
std::expected<PrivateKey, KeyError> load_private_key(const std::filesystem::path& path,
                                                     std::optional<std::string_view> passphrase);

// Whether a passphrase is asked before the first decoding of a key file's text.
bool key_file_needs_passphrase(std::string_view text);

// The key files of one sign-in, as the user wrote them (not expanded), without duplicates:
// the site's key file first when the logon type is Key file, then the entries of option
// "SFTP keyfiles", split at "|" and line feeds.
std::vector<std::string> sftp_collect_key_files(const core::Credentials& credentials,
                                                const core::Options& options);

// The message of the passphrase prompt for a key file, headed by the pending error line.
std::string passphrase_prompt_message(std::string_view entry,
                                      const std::optional<std::string>& pending_error);

// What one key attempt asks of its caller next.
struct KeyAttemptSkip {};  // go on with the next key file
struct KeyAttemptAsk {};   // ask the user for the passphrase, then call passphrase_given
using KeyAttemptStep = std::variant<PrivateKey, KeyAttemptSkip, KeyAttemptAsk>;

// One key file tried during a sign-in: reads the file, decides when to ask for the
// passphrase, and retries a wrong passphrase up to three times. The asynchronous prompt
// itself is the caller's: on KeyAttemptAsk it shows passphrase_prompt_message(entry(),
// pending_error()) and either calls passphrase_given with the answer or, when the prompt is
// dismissed, ends the sign-in. Error lines go to the log function.
class KeyFileAttempt {
 public:
  using LogFn = std::function<void(const std::string& error_line)>;

  // The entry as the user wrote it, shown in every message; the file read is the entry
  // expanded by core::expand_local_path.
  KeyFileAttempt(std::string entry, LogFn log);

  KeyAttemptStep start();
  KeyAttemptStep passphrase_given(SecretString passphrase);

  const std::string& entry() const { return entry_; }
  const std::optional<std::string>& pending_error() const { return pending_error_; }

 private:
  KeyAttemptStep decode();

  std::string entry_;
  std::filesystem::path path_;
  LogFn log_;
  SecretString text_;
  std::optional<SecretString> passphrase_;
  int retries_ = 0;
  std::optional<std::string> pending_error_;
};

}  // namespace quillon::engine::sftp
