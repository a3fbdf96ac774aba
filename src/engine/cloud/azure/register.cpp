#include "engine/cloud/azure/register.hpp"

#include "engine/cloud/azure/files_backend.hpp"
#include "engine/factory.hpp"

namespace quillon::engine::cloud::azure {

void register_azure_backends() {
  register_backend_builder(core::kProtocolAzureFiles, [] { return new_azurefiles_backend(); });
}

}  // namespace quillon::engine::cloud::azure
