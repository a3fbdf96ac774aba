#pragma once
// Installs the Azure Files (protocol 10) backend in the engine's table of backend builders (Azure
// Blob Storage is a row of the table of cloud services); called once at start-up.
namespace quillon::engine::cloud::azure {

void register_azure_backends();

}  // namespace quillon::engine::cloud::azure
