/*
 * Zeroing is delegated to OpenSSL.
 */
#include "engine/secret.hpp"

#include <openssl/crypto.h>

namespace quillon::engine {

void secure_wipe(void* data, std::size_t size) noexcept {
  // Null or empty blocks need no wiping.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace quillon::engine
