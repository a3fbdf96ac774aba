#pragma once
// The byte types of the crypto unit and its small helpers: views of texts as bytes,
// hexadecimal, a comparison whose time does not depend on the contents, wiping, and the
// system's random generator.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/secret.hpp"

namespace quillon::engine::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view text_of(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(ByteView bytes);
// The bytes of a hexadecimal text (either case); none for an odd length or another character.
std::optional<Bytes> hex_decode(std::string_view text);

// True when both runs hold the same bytes. The time taken depends on the lengths only, never on
// where the first difference lies (for MACs, proofs and tokens).
bool constant_time_equal(ByteView a, ByteView b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(bytes_of(a), bytes_of(b));
}

// Overwrites the memory so that the compiler cannot drop the stores.
inline void wipe(void* data, std::size_t size) noexcept { secure_wipe(data, size); }
template <class Container>
void wipe(Container& bytes) noexcept {
  secure_wipe(bytes.data(), bytes.size() * sizeof(*bytes.data()));
}

// Fills `out` from the system's cryptographically strong generator; false when it failed.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out);

}  // namespace quillon::engine::crypto
