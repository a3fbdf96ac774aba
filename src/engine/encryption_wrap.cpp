#include "engine/factory.hpp"

namespace quillon::engine {

// The encryption layer's entry point. Until that layer exists every site keeps its files as
// they are.
std::expected<BackendPtr, std::string> wrap_backend_for_encryption(BackendPtr backend,
                                                                   const core::Server&) {
  return backend;
}

}  // namespace quillon::engine
