#pragma once
// PuTTY private-key files (.ppk, format versions 2 and 3).
#include <expected>
#include <optional>
#include <string_view>

#include "engine/sftp/key_file.hpp"
#include "engine/secret.hpp"

namespace quillon::engine::sftp::detail {

inline constexpr std::string_view kPpkPrefix = "PuTTY-User-Key-File-";

// Display texts shared by the decoders.
inline constexpr std::string_view kKeyNeedsPassphrase =
    "The key is encrypted and needs a passphrase";
inline constexpr std::string_view kKeyWrongPassphrase =
    "The passphrase is wrong, or the key file is damaged";
inline constexpr std::string_view kKeyDamaged = "The key file is damaged or incomplete";

// Checks the MAC, decrypts and re-encodes a PuTTY key file as the text of an unencrypted
// OpenSSH private key, which libssh imports. The text must begin with kPpkPrefix.
std::expected<SecretString, KeyError> ppk_to_openssh(std::string_view text,
                                                     std::optional<std::string_view> passphrase);

}  // namespace quillon::engine::sftp::detail
