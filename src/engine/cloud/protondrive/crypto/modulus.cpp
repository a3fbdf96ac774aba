/*
 * Turns the signed text of a sign-in modulus into raw bytes, or into the sentence of the first
 * check that failed. The framing is checked first, then the key is brought into a form the
 * verifier can read, and the base64 is decoded last, from the text the verifier hands back rather
 * than from the input.
 */
#include "engine/cloud/protondrive/crypto/modulus.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/protondrive/crypto/keyring.hpp"

namespace quillon::engine::cloud::protondrive {

std::expected<crypto::Bytes, std::string> proton_verify_modulus(std::string_view modulus_text,
                                                                std::string_view modulus_key) {
  constexpr std::string_view kEnd = "-----END PGP SIGNATURE-----";
  // This finds the first end line, so a second signed message appended to the text counts as extra
  // data below. Trailing line breaks are fine.
  const std::size_t end = modulus_text.find(kEnd);
  if (end == std::string_view::npos) {
    return std::unexpected(std::string("The sign-in modulus isn't signed"));
  }
  if (!core::trim_unicode_whitespace(modulus_text.substr(end + kEnd.size())).empty()) {
    return std::unexpected(std::string("The sign-in modulus has extra data after it"));
  }
  // A key pasted into a one-line setting may come as the base64 of its packets.
  std::string key(modulus_key);
  if (key.find("-----BEGIN") == std::string::npos) {
    const core::Base64Decoding how{.skip_whitespace = true};
    // When the decoding fails, the key stays as it was given and the verifier gets to report on
    // it.
    if (auto binary = core::base64_decode(key, how)) key = std::move(*binary);
  }
  auto text = pgp_verify_cleartext(modulus_text, key);
  if (!text) {
    switch (text.error().step) {
      case CleartextFailure::Step::Message:
        return std::unexpected(
            fmt::format("Could not read the sign-in modulus: {}", text.error().detail));
      case CleartextFailure::Step::Key:
        if (core::trim_unicode_whitespace(modulus_key).empty()) {
          return std::unexpected(std::string(
              "Could not read the modulus key: none is set. Enter the public key that Proton "
              "signs its sign-in moduli with as \"SRP modulus key\" in the site's settings."));
        }
        return std::unexpected(
            fmt::format("Could not read the modulus key: {}", text.error().detail));
      case CleartextFailure::Step::Signature:
        return std::unexpected(std::string("The sign-in modulus signature is invalid"));
    }
  }
  // Line breaks around the signed text are trimmed because this decoding, unlike the key's, isn't
  // told to skip whitespace.
  auto decoded = core::base64_decode(core::trim_unicode_whitespace(*text));
  if (!decoded) return std::unexpected(std::string("The sign-in modulus isn't valid base64"));
  return crypto::Bytes(decoded->begin(), decoded->end());
}

}  // namespace quillon::engine::cloud::protondrive
