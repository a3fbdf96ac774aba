#pragma once
// Base64 (RFC 4648 alphabet with padding, strict on reading), random bytes and key material
// that wipes itself, shared by the password lock, the sites file and the trust store.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base64.hpp"

namespace quillon::storage::detail {

// Initialises the crypto library once; false when it cannot be used.
bool crypto_ready();

// Standard base64 with "=" padding, strict on reading (no white space, canonical padding),
// from the one codec in core.
using core::base64_decode;
using core::base64_encode;

void random_bytes(std::span<std::uint8_t> out);
// Overwrites the memory with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size);
inline void wipe(std::string& text) {
  wipe(text.data(), text.size());
  text.clear();
}

// A 32-byte key; every copy is wiped when it goes away.
struct Key32 {
  std::array<std::uint8_t, 32> bytes{};

  Key32() = default;
  Key32(const Key32&) = default;
  Key32& operator=(const Key32&) = default;
  ~Key32() { wipe(bytes.data(), bytes.size()); }
};

}  // namespace quillon::storage::detail
