#pragma once
// The session id of a MEGA sign-in: MEGA sends a number encrypted to the account's RSA key
// ("csid") and the private key itself wrapped under the master key ("privk": p, q, d and the
// CRT coefficient u as MPIs). The key is checked before it is used: an altered key would turn
// the session id the client sends back into an oracle on the key's bits, and the wrapping (ECB)
// lets a server alter blocks of it unseen.
#include <expected>
#include <string>
#include <string_view>

#include "engine/cloud/mega/crypto.hpp"

namespace quillon::engine::cloud::mega {

enum class MegaSessionFault : std::uint8_t {
  Unreadable,    // missing, not base64, not whole blocks, numbers cut short, too short a result
  Inconsistent,  // p or q not prime, u not their CRT coefficient, d out of range
};

// The session id: the first 43 bytes of csid^d mod p*q in base64 (58 characters).
std::expected<std::string, MegaSessionFault> mega_decrypt_session_id(const MegaKey& master_key,
                                                                     std::string_view privk,
                                                                     std::string_view csid);

}  // namespace quillon::engine::cloud::mega
