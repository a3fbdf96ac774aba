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

namespace quillon::storage::detail {

// Initialises the crypto library once; false when it cannot be used.
bool crypto_ready();

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Decodes standard Base64 with "=" padding; refuses white space, missing or non-canonical
// padding and any other character.
std::optional<std::string> base64_decode(std::string_view text);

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
