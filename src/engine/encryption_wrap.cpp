#include "engine/crypt/crypt_backend.hpp"
#include "engine/factory.hpp"

namespace quillon::engine {

// The encryption layer's entry point: sites that ask for it get their backend wrapped.
std::expected<BackendPtr, std::string> wrap_backend_for_encryption(BackendPtr backend,
                                                                   const core::Server& server) {
  return crypt::crypt_wrap_backend(std::move(backend), server);
}

}  // namespace quillon::engine
