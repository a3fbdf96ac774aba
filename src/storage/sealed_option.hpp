#pragma once
// The options that hold a password ("FTP Proxy password", "Proxy password") and the form their
// value takes in the options store while it is still encrypted under the master password.
//
// settings.xml keeps such a value encrypted while a master password is set. Until the lock
// opens, the store holds it sealed: a 0x01 byte, the master salt (Base64), ":" and the crypt
// text (Base64). No password can begin with that byte: XML cannot carry it and the text
// fields do not take control characters. Readers that need the password treat a sealed value
// as a password that is not available yet.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/options.hpp"

namespace quillon::storage {

inline constexpr std::array<core::OptionId, 2> kSecretOptions = {core::OptionId::FtpProxyPassword,
                                                                 core::OptionId::ProxyPassword};
inline constexpr char kSealedMark = '\x01';

inline bool is_secret_option(core::OptionId id) {
  return id == kSecretOptions[0] || id == kSecretOptions[1];
}

struct SealedValue {
  std::string salt;  // the master salt it was made under, Base64
  std::string data;  // nonce, cipher text and tag, Base64
};

inline bool is_sealed_value(std::string_view value) {
  return !value.empty() && value.front() == kSealedMark;
}

inline std::string sealed_value_text(const SealedValue& sealed) {
  return kSealedMark + sealed.salt + ":" + sealed.data;
}

inline std::optional<SealedValue> sealed_value_parse(std::string_view value) {
  if (!is_sealed_value(value)) return std::nullopt;
  value.remove_prefix(1);
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return SealedValue{std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

}  // namespace quillon::storage
