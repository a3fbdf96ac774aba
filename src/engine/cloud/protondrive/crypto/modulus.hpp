#pragma once
// The sign-in modulus arrives as a cleartext-signed message; it is used only once its signature
// verifies with the key the service signs its moduli with. That key is not built in: the backend
// takes it from its constructor or the site (see backend.hpp), and without one every password
// sign-in stops here and says why.
#include <expected>
#include <string>
#include <string_view>

#include "engine/crypto/bytes.hpp"

namespace quillon::engine::cloud::protondrive {

// The modulus bytes (little-endian, as decoded from the signed text), or the sentence of the
// first check that failed.
std::expected<crypto::Bytes, std::string> proton_verify_modulus(std::string_view modulus_text,
                                                                std::string_view modulus_key);

}  // namespace quillon::engine::cloud::protondrive
