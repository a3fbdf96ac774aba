/*
 * Puts libsodium behind three small helpers; the start-up result is kept in a function-local
 * static, so later calls reuse it.
 */
#include "storage/detail/codec.hpp"

#include <sodium.h>

namespace quillon::storage::detail {

bool crypto_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void random_bytes(std::span<std::uint8_t> out) {
  crypto_ready();
  randombytes_buf(out.data(), out.size());
}

void wipe(void* data, std::size_t size) {
  if (size != 0) sodium_memzero(data, size);
}

}  // namespace quillon::storage::detail
