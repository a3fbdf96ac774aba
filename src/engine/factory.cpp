#include "engine/factory.hpp"

#include "engine/crypt/crypt_backend.hpp"

namespace quillon::engine {

BackendPtr make_backend(core::Protocol protocol) {
  const BackendBuilder builder = protocol_backend_builder(protocol);
  return builder ? builder() : nullptr;
}

std::string unsupported_protocol_message(core::Protocol protocol) {
  return fmt::format("{} isn't a supported protocol.", core::protocol_display_name(protocol));
}

std::expected<BackendPtr, std::string> wrap_backend_for_encryption(BackendPtr backend,
                                                                   const core::Server& server) {
  return crypt::crypt_wrap_backend(std::move(backend), server);
}

}  // namespace quillon::engine
